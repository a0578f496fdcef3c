// The recipient's side where things go wrong or are asked first: a document that must be opened
// before it is acknowledged, a new link for an expired one (through a real SMTP peer), the limits
// per link, and every error answered as a page of the recipient's layout.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/receipt.h"
#include "base/signing.h"
#include "notifier/smtp_peers.h"
#include "support/browser.h"
#include "support/tempdir.h"
#include "tokens/tokens.h"

namespace veridy::server {
namespace {

using testing::Browser;
using testing::header;
using testing::Reply;
using testing::ServerTest;

class RecipientDeadEndsTest : public ServerTest {
 protected:
  // With e-mail through the peer and a contact address, as an organisation would have it.
  void begin() {
    peer = std::make_unique<testing::SMTPPeer>(peerDir, testing::SMTPPeer::Options{});
    start("email_provider: smtp\nsmtp:\n  host: 127.0.0.1\n  port: " + std::to_string(peer->port()) +
          "\n  from_address: veridy@example.org\ncontact_address: policies@acme.example\n");
    doc = createDocument("Safety Rules", "safety", "https://intranet.example/safety.pdf");
    user = createUser("Ann", "ann.lee@example.org");
    assign(doc, user);
    token = application->TokenManager().Generate(doc, user);
    tokens::Manager past("test-secret", std::chrono::seconds(1), [] { return base::Now() - std::chrono::hours(2); });
    expiredToken = past.Generate(doc, user);
  }

  std::int64_t count(const char* sql) { return this->sql().scalar(sql); }

  // The messages the peer accepted so far, waiting up to a few seconds for `n` of them.
  std::vector<nlohmann::json> mails(std::size_t n) {
    std::vector<nlohmann::json> got;
    for (int i = 0; i < 100; ++i) {
      got = peer->events("data");
      if (got.size() >= n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return got;
  }

  testing::TempDir peerDir;
  std::unique_ptr<testing::SMTPPeer> peer;
  std::string doc, user, token, expiredToken;
};

TEST_F(RecipientDeadEndsTest, MustOpenFirstRefusesUntilTheDocumentItselfWasOpened) {
  begin();
  sql().exec("UPDATE documents SET require_opening = 1 WHERE id = ?", doc);
  Browser b = browser();
  Reply r = b.Get("/doc/safety?t=" + token);
  EXPECT_NE(r.body().find("Open the document first."), std::string::npos) << r.body();

  // A press before the opening stores nothing and says why, next to the button again.
  r = b.Post("/doc/safety/ack?t=" + token, {{"version", "1"}});
  EXPECT_EQ(r.result_int(), 409);
  EXPECT_NE(r.body().find("Please open the document before acknowledging it"), std::string::npos) << r.body();
  EXPECT_EQ(count("SELECT count(*) FROM acknowledgments"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM access_logs"), 1);  // the view; the refused press is none

  // A HEAD fetches nothing and proves nothing; the GET is the opening.
  EXPECT_EQ(b.Send("HEAD", "/f/safety?t=" + token).result_int(), 303);
  EXPECT_EQ(count("SELECT count(*) FROM file_openings"), 0);
  r = b.Get("/f/safety?t=" + token, {{"User-Agent", "PhoneBrowser/1"}});
  EXPECT_EQ(r.result_int(), 303);
  EXPECT_EQ(header(r, "Location"), "https://intranet.example/safety.pdf");
  EXPECT_EQ(count("SELECT count(*) FROM file_openings WHERE user_agent = 'PhoneBrowser/1' AND version = 1"), 1);

  r = b.Get("/doc/safety?t=" + token);
  EXPECT_EQ(r.body().find("Open the document first."), std::string::npos);
  EXPECT_NE(r.body().find("You opened the document on "), std::string::npos);
  r = b.Post("/doc/safety/ack?t=" + token, {{"version", "1"}});
  ASSERT_EQ(r.result_int(), 200) << r.body();
  EXPECT_NE(r.body().find("<dt>Version</dt><dd>1</dd>"), std::string::npos);

  // The receipt names the opening; the status page shows it.
  const base::PublicKey key = base::PublicKey::FromPem(b.Get("/.well-known/veridy-signing-key").body());
  const app::ReceiptCheck receipt = app::VerifyReceipt(b.Get("/doc/safety/receipt?t=" + token).body(), key);
  ASSERT_TRUE(receipt.Valid) << receipt.Problem;
  EXPECT_TRUE(receipt.Fields.DocumentOpenedAt.ends_with("Z")) << receipt.Fields.DocumentOpenedAt;
  EXPECT_LT(receipt.Fields.DocumentOpenedAt, receipt.Fields.AcknowledgedAt);

  // Those who acknowledged before the rule was set are not asked again.
  const std::string bob = createUser("Bob");
  assign(doc, bob);
  sql().exec("UPDATE documents SET require_opening = 0 WHERE id = ?", doc);
  const std::string bobToken = application->TokenManager().Generate(doc, bob);
  ASSERT_EQ(b.Post("/doc/safety/ack?t=" + bobToken).result_int(), 200);
  sql().exec("UPDATE documents SET require_opening = 1 WHERE id = ?", doc);
  EXPECT_EQ(b.Post("/doc/safety/ack?t=" + bobToken).result_int(), 200);

  // The administrator's preview of the file records no opening.
  Browser admin = adminBrowser();
  const std::int64_t before = count("SELECT count(*) FROM file_openings");
  EXPECT_EQ(admin.Get("/f/safety?t=" + bobToken).result_int(), 303);
  EXPECT_EQ(count("SELECT count(*) FROM file_openings"), before);
  const std::string status = admin.Get("/admin/documents/" + doc + "/status").body();
  EXPECT_NE(status.find("<th>Document Opened</th>"), std::string::npos);
}

TEST_F(RecipientDeadEndsTest, AnExpiredLinkIsRenewedToTheAddressOnFileOnly) {
  begin();
  Browser b = browser();
  Reply r = b.Get("/doc/safety?t=" + expiredToken);
  EXPECT_EQ(r.result_int(), 401);
  EXPECT_NE(r.body().find("Send me a new link"), std::string::npos) << r.body();
  EXPECT_NE(r.body().find("a\u2022\u2022\u2022@example.org"), std::string::npos);
  EXPECT_EQ(r.body().find("ann.lee@"), std::string::npos);  // the address itself is never shown
  EXPECT_NE(r.body().find("policies@acme.example"), std::string::npos);

  // Whatever is typed beside the token, the link goes to the address on file.
  r = b.Post("/doc/safety/renew", {{"t", expiredToken}, {"email", "attacker@evil.example"}});
  EXPECT_EQ(r.result_int(), 200);
  EXPECT_NE(r.body().find("Check Your E-mail"), std::string::npos);
  const std::string sent = r.body();
  const std::vector<nlohmann::json> got = mails(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["rcpt_tos"], nlohmann::json::array({"ann.lee@example.org"})) << got[0].dump();
  const std::string hex = got[0]["content"].get<std::string>();
  std::string message;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) message += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  EXPECT_NE(message.find("Subject: Veridy: Your new link to \"Safety Rules\""), std::string::npos) << message;

  // Tampered, unknown and archived links get the same answer and send nothing.
  std::string altered = expiredToken;
  altered[12] = altered[12] == 'A' ? 'B' : 'A';
  const std::string other = createUser("Cy", "cy@example.org");
  assign(doc, other);
  tokens::Manager past("test-secret", std::chrono::seconds(1), [] { return base::Now() - std::chrono::hours(2); });
  const std::string archivedToken = past.Generate(doc, other);
  ASSERT_TRUE(stores().users.archive(other));
  EXPECT_EQ(b.Get("/doc/safety?t=" + altered).body().find("Send me a new link"), std::string::npos);
  EXPECT_EQ(b.Get("/doc/safety?t=" + archivedToken).body().find("Send me a new link"), std::string::npos);
  for (const std::string& t : {altered, archivedToken, std::string("garbage")}) {
    r = b.Post("/doc/safety/renew", {{"t", t}});
    EXPECT_EQ(r.result_int(), 200) << t;
    EXPECT_EQ(r.body(), sent) << t;
  }
  EXPECT_EQ(count("SELECT count(*) FROM outbox WHERE kind = 'new-link'") + mails(1).size(), 1u);

  // A few an hour per recipient: then the limit's page.
  EXPECT_EQ(b.Post("/doc/safety/renew", {{"t", expiredToken}}).result_int(), 200);
  EXPECT_EQ(b.Post("/doc/safety/renew", {{"t", expiredToken}}).result_int(), 200);
  r = b.Post("/doc/safety/renew", {{"t", expiredToken}});
  EXPECT_EQ(r.result_int(), 429);
  EXPECT_NE(r.body().find("Too Many Requests (429)"), std::string::npos);
  EXPECT_FALSE(header(r, "Retry-After").empty());
}

TEST_F(RecipientDeadEndsTest, OneLinkIsLimitedWithoutStoppingTheOthersBehindTheSameAddress) {
  begin();
  const std::string bob = createUser("Bob");
  assign(doc, bob);
  const std::string bobToken = application->TokenManager().Generate(doc, bob);
  Browser b = browser();
  for (int i = 0; i < 30; ++i) ASSERT_EQ(b.Get("/doc/safety?t=" + token).result_int(), 200) << i;
  const Reply r = b.Get("/f/safety?t=" + token);  // the file counts with the page
  EXPECT_EQ(r.result_int(), 429);
  EXPECT_NE(r.body().find("Too Many Requests"), std::string::npos);
  EXPECT_EQ(b.Get("/doc/safety?t=" + bobToken).result_int(), 200);  // same address, another link
}

// Every error a recipient can meet is a page of their layout with the answer's status and text and
// whom to write to.
TEST_F(RecipientDeadEndsTest, EveryErrorIsAPageWithTheAnswersTextAndAContact) {
  begin();
  const std::string archived = createDocument("Old Rules", "old-rules", "https://intranet.example/old.pdf");
  assign(archived, user);
  const std::string archivedToken = application->TokenManager().Generate(archived, user);
  ASSERT_TRUE(stores().documents.archive(archived));
  Browser b = browser();
  const struct {
    std::string target;
    int status;
    std::string message;
  } cases[] = {
      {"/doc/old-rules?t=" + archivedToken, 404, "Not Found"},
      {"/f/safety?t=forged", 401, "Unauthorized"},
      {"/f/safety", 401, "Unauthorized"},
      {"/doc/safety/receipt?t=" + token, 404, "No acknowledgment recorded for this link yet"},
      {"/no/such/page", 404, "Cannot GET /no/such/page"},
  };
  for (const auto& c : cases) {
    const Reply r = b.Get(c.target);
    EXPECT_EQ(r.result_int(), c.status) << c.target;
    EXPECT_NE(header(r, "Content-Type").find("text/html"), std::string::npos) << c.target;
    EXPECT_NE(r.body().find(c.message + " (" + std::to_string(c.status) + ")"), std::string::npos) << r.body();
    EXPECT_NE(r.body().find("class=\"public-container\""), std::string::npos) << c.target;
    EXPECT_NE(r.body().find("mailto:policies@acme.example"), std::string::npos) << c.target;
  }
}

}  // namespace
}  // namespace veridy::server
