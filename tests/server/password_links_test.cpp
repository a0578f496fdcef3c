// Administrators' password links over HTTP, with mail through a real SMTP peer: "Forgot
// password?" answers alike for known and unknown addresses and is limited, a link works once and
// not after its hour, an invitation arrives when an account is added, and the settings page's
// administrator list and form.

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "delivery/account_mail.h"
#include "notifier/smtp_peers.h"
#include "support/browser.h"
#include "support/delivery_fixture.h"
#include "tokens/account_links.h"

namespace veridy::server {
namespace {

using testing::Browser;
using testing::flashText;
using testing::header;
using testing::Reply;
using testing::ServerTest;

// Drives a running server through browser objects and reads the mail it sends from a local SMTP
// peer, so that a password link can be followed from the request form to the sign-in it makes
// possible. A test calls begin() before any browser, which starts the peer ahead of the server
// because the server's configuration needs the peer's port. mails() waits for deliveries,
// decodedMail() undoes their encoding, and tokenIn() takes out the token that the test sends back
// to the set-password page. Row counts and captured log lines then show what was left behind.
bool contains(const std::string& haystack, std::string_view needle) {
  return haystack.find(needle) != std::string::npos;
}

// A message as the peer received it, with quoted-printable soft breaks and escapes undone (the
// headers have none of either).
std::string decodedMail(const nlohmann::json& event) {
  // The peer's event carries the message as hex digits, so these are turned into bytes before the
  // quoted-printable layer is undone.
  const std::string raw = testing::FromHex(event["content"].get<std::string>());
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // A soft break is three characters, "=", CR and LF: two are skipped here and the loop's own
    // step skips the third. At the last character, i + 1 equals the size, which compare() accepts
    // as an empty range.
    if (raw[i] == '=' && raw.compare(i + 1, 2, "\r\n") == 0) {
      i += 2;
    } else if (raw[i] == '=' && i + 2 < raw.size() &&
               std::isxdigit(static_cast<unsigned char>(raw[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(raw[i + 2]))) {
      // The "=" in a link travels as "=3D": the digits "3D" read in base 16 give 61, which is "="
      // again. Without this step "?t=" would arrive as "?t=3D" and the token would start with two
      // characters too many.
      out += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      // An "=" that starts neither a soft break nor an escape is kept as it is.
      out += raw[i];
    }
  }
  return out;
}

// The token of the first set-password link in a message.
std::string tokenIn(const std::string& mail) {
  // The match refers into `mail`, so the group is copied into the returned string before it is
  // used further. The token ends at the first character outside letters, digits, "_" and "-";
  // without a link the result is empty, which callers have to check.
  std::smatch m;
  if (!std::regex_search(mail, m, std::regex(R"(/admin/set-password\?t=([A-Za-z0-9_-]+))")))
    return "";
  return m[1];
}

class PasswordLinksTest : public ServerTest {
 protected:
  // Mail through the peer, and a base URL for the links, as a reset needs both.
  void begin(bool withMail = true) {
    // The base URL is set with or without mail, so that the missing mail setup is the only
    // difference begin(false) makes. The lines under "smtp:" depend on their two-space
    // indentation.
    std::string yaml = "base_url: http://veridy.example\n";
    if (withMail) {
      peer = std::make_unique<testing::SMTPPeer>(peerDir, testing::SMTPPeer::Options{});
      yaml += "email_provider: smtp\nsmtp:\n  host: 127.0.0.1\n  port: " +
              std::to_string(peer->port()) + "\n  from_address: veridy@example.org\n";
    }
    start(yaml);
    // Signed in on the original password and kept for the whole test, so that a later request
    // shows whether this session survived a password change.
    admin = std::make_unique<Browser>(adminBrowser());
    admin->Get("/admin/settings");
  }

  // The messages the peer accepted, waiting up to a few seconds for `n` of them.
  std::vector<nlohmann::json> mails(std::size_t n) {
    // Needs the peer, so it must not be called after begin(false), which leaves the pointer null.
    std::vector<nlohmann::json> got;
    // A hundred tries 50 ms apart make about five seconds. The loop ends as soon as `n` messages
    // are there, and after the last try it returns whatever came, so callers assert the size
    // before they index.
    for (int i = 0; i < 100; ++i) {
      got = peer->events("data");
      if (got.size() >= n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return got;
  }

  Reply askForLink(Browser& b, const std::string& email) {
    b.Get("/admin/forgot-password");
    return b.Post("/admin/forgot-password", {{"email", email}});
  }

  // The lookup's result is dereferenced without a check, so the address must belong to a stored
  // administrator.
  std::string adminID(const std::string& email) { return stores().admins.findByEmail(email)->ID; }

  // Members are destroyed in reverse order: the browser, then the peer, and last the directory the
  // peer was given.
  testing::TempDir peerDir;
  std::unique_ptr<testing::SMTPPeer> peer;
  std::unique_ptr<Browser> admin;
};

TEST_F(PasswordLinksTest, KnownAndUnknownAddressesGetTheSameAnswerAndOnlyAKnownOneAMail) {
  begin();
  Browser b = browser();
  EXPECT_TRUE(contains(b.Get("/admin/login").body(),
                       "href=\"/admin/forgot-password\">Forgot password?</a>"));

  // The measured span covers both requests of askForLink, the page and the post.
  const auto timed = [&](const std::string& email) {
    const auto started = std::chrono::steady_clock::now();
    Reply r = askForLink(b, email);
    return std::pair{std::move(r), std::chrono::steady_clock::now() - started};
  };
  // Typed with capitals on purpose: the page repeats the address as typed, while the mail must go
  // to the stored spelling.
  const auto [known, knownTook] = timed("Admin@Example.org");
  const auto [unknown, unknownTook] = timed("nobody@example.org");
  EXPECT_EQ(known.result_int(), 200);
  EXPECT_EQ(unknown.result_int(), 200);
  std::string knownPage = known.body();
  knownPage.replace(knownPage.find("Admin@Example.org"), 17, "nobody@example.org");
  EXPECT_EQ(knownPage, unknown.body());
  EXPECT_TRUE(contains(unknown.body(),
                       "If nobody@example.org belongs to an administrator, a link is on its way."));
  // Both wait for the same floor, whatever the lookup and the queueing cost.
  EXPECT_GE(knownTook, std::chrono::milliseconds(300));
  EXPECT_GE(unknownTook, std::chrono::milliseconds(300));

  const std::vector<nlohmann::json> got = mails(1);
  // Two requests, one message: the unknown address has added none. The assertion is fatal because
  // got[0] is read next.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["rcpt_tos"], nlohmann::json::array({"admin@example.org"}));
  const std::string mail = decodedMail(got[0]);
  EXPECT_TRUE(contains(mail, "Subject: Veridy: Choose a new Veridy password")) << mail;
  EXPECT_TRUE(contains(mail, "http://veridy.example/admin/set-password?t=")) << mail;
  // This is the password the administrator signs in with at that moment; a mail about resetting it
  // must not quote it.
  EXPECT_FALSE(contains(mail, "admin password"));
  EXPECT_FALSE(tokenIn(mail).empty());
  // Sent and gone: the outbox never kept the link, and the log never names it.
  EXPECT_EQ(sql().scalar("SELECT count(*) FROM outbox"), 0);
  EXPECT_EQ(sql().scalar("SELECT count(*) FROM notification_logs"), 0);
}

TEST_F(PasswordLinksTest, ALinkSetsThePasswordOnceEndsOtherSessionsAndExpires) {
  // Capturing starts before the server does, so the search for the token at the end covers all
  // that is logged during the test.
  testing::LogCapture log;
  begin();
  Browser b = browser();
  ASSERT_EQ(askForLink(b, "admin@example.org").result_int(), 200);
  const std::vector<nlohmann::json> got = mails(1);
  ASSERT_EQ(got.size(), 1u);
  const std::string token = tokenIn(decodedMail(got[0]));
  ASSERT_FALSE(token.empty());

  Reply r = b.Get("/admin/set-password?t=" + token);
  ASSERT_EQ(r.result_int(), 200) << r.body();
  EXPECT_TRUE(contains(r.body(), "Choose a new password"));
  EXPECT_TRUE(contains(r.body(), "For admin@example.org."));
  // The token is part of this page's address, and this header stops the browser from passing that
  // address on as the Referer.
  EXPECT_EQ(header(r, "Referrer-Policy"), "no-referrer");

  // A refused password keeps the link working and never shows what was typed.
  r = b.Post(
      "/admin/set-password",
      {{"t", token}, {"new_password", "new password 1"}, {"confirm_password", "new password 2"}});
  EXPECT_EQ(r.result_int(), 400);
  EXPECT_TRUE(contains(r.body(), "Passwords do not match"));
  EXPECT_FALSE(contains(r.body(), "new password 1"));
  // Both fields agree this time, so it is the length rule that answers: "short" has 5 characters.
  r = b.Post("/admin/set-password",
             {{"t", token}, {"new_password", "short"}, {"confirm_password", "short"}});
  EXPECT_TRUE(contains(r.body(), "Password must be at least 10 characters"));

  // The third post with the same token is the first to succeed, which shows that the two refusals
  // did not use the link up.
  r = b.Post("/admin/set-password", {{"t", token},
                                     {"new_password", "brand new secret"},
                                     {"confirm_password", "brand new secret"}});
  ASSERT_EQ(r.result_int(), 302) << r.body();
  // "%40" is the encoded "@"; the sign-in page reached this way has the address filled in.
  EXPECT_EQ(header(r, "Location"), "/admin/login?email=admin%40example.org");
  const std::string login = b.Get(header(r, "Location")).body();
  EXPECT_EQ(flashText(login, "success"), "Password set. Sign in with your new password.");
  EXPECT_TRUE(contains(login, "value=\"admin@example.org\""));
  // The session that was signed in on the old password is over.
  EXPECT_EQ(header(admin->Get("/admin/settings"), "Location"), "/admin/login");

  // Once used, the link is dead, on both routes.
  r = b.Get("/admin/set-password?t=" + token);
  EXPECT_EQ(r.result_int(), 400);
  EXPECT_TRUE(contains(r.body(), "This link is not valid, or it was used already."));
  EXPECT_TRUE(contains(r.body(), "href=\"/admin/forgot-password\""));
  r = b.Post(
      "/admin/set-password",
      {{"t", token}, {"new_password", "another secret!"}, {"confirm_password", "another secret!"}});
  EXPECT_EQ(r.result_int(), 400);
  b.Get("/admin/login");
  // Signing in with this password also shows that the refused post just before did not replace it.
  EXPECT_EQ(
      b.Post("/admin/login", {{"email", "admin@example.org"}, {"password", "brand new secret"}})
          .result_int(),
      302);
  EXPECT_EQ(b.Post("/admin/login", {{"email", "admin@example.org"}, {"password", "admin password"}})
                .result_int(),
            401);
  // Four posts were made with this token, but just the one that changed the password writes this
  // line.
  EXPECT_EQ(log.with({"password set through a link", "purpose=reset"}).size(), 1u);
  EXPECT_TRUE(log.with({token}).empty()) << "the log names the link";

  // A link older than its hour is refused as expired, unless the password changed meanwhile.
  const db::Admin now = *stores().admins.findByEmail("admin@example.org");
  // A generator whose clock runs two hours late. It needs the same secret as the server under
  // test, or its links would fail as not valid before their age mattered.
  const tokens::AccountLinks past("test-secret",
                                  [] { return base::Now() - std::chrono::hours(2); });
  // The hash is the one stored after the change above, so age is the only thing wrong with this
  // link and the answer is 410 rather than 400.
  const std::string old = past.Generate(now.ID, tokens::AccountLinkPurpose::kReset,
                                        now.PasswordHash, delivery::kPasswordResetLifetime);
  r = b.Get("/admin/set-password?t=" + old);
  EXPECT_EQ(r.result_int(), 410);
  EXPECT_TRUE(contains(r.body(), "This link has expired."));
  for (const std::string& bad :
       {std::string("garbage"), application->TokenManager().Generate(base::NewUUID(), now.ID)}) {
    // The second value is a properly made document link. It must not pass as a password link,
    // although it names the administrator's own ID.
    EXPECT_EQ(b.Get("/admin/set-password?t=" + bad).result_int(), 400) << bad;
  }
}

TEST_F(PasswordLinksTest, RequestsAreLimitedPerAddressAndPerClient) {
  begin();
  Browser b = browser();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(askForLink(b, "admin@example.org").result_int(), 200) << i;
  // The leading blank and the capitals must not open a fresh allowance: this is the fourth request
  // for one address, and three are let through.
  Reply r = askForLink(b, " ADMIN@example.org");  // the same address, however typed
  EXPECT_EQ(r.result_int(), 429);
  EXPECT_EQ(r.body(), "Too many password link requests. Please try again later.");
  EXPECT_FALSE(header(r, "Retry-After").empty());
  // Other addresses from this client go on until the client's own limit.
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(askForLink(b, "x" + std::to_string(i) + "@example.org").result_int(), 200) << i;
  // Three posts, the refused fourth and six for other addresses make ten from this client. The
  // eleventh is refused although its address is new.
  EXPECT_EQ(askForLink(b, "y@example.org").result_int(), 429);
  // Only the three accepted requests for the administrator's address lead to mail; the refused
  // ones and the unknown addresses add nothing.
  EXPECT_EQ(mails(3).size(), 3u);
}

TEST_F(PasswordLinksTest, AnAddedAdministratorIsInvitedAndTheLinkSetsTheirPassword) {
  begin();
  // Added with capitals; the notice and the mail's recipient below show the address in lower case.
  Reply r = admin->Post("/admin/settings/admins", {{"admin_email", "New.Admin@example.org"},
                                                   {"admin_password", "chosen by adder"},
                                                   {"admin_confirm_password", "chosen by adder"}});
  ASSERT_EQ(r.result_int(), 302);
  EXPECT_EQ(flashText(admin->Get("/admin/settings").body(), "success"),
            "Admin created. An invitation to choose their own password was sent to "
            "new.admin@example.org; its link works once, within 7 days.");
  const std::vector<nlohmann::json> got = mails(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["rcpt_tos"], nlohmann::json::array({"new.admin@example.org"}));
  const std::string mail = decodedMail(got[0]);
  EXPECT_TRUE(contains(mail, "Subject: Veridy: You are now a Veridy administrator")) << mail;
  EXPECT_TRUE(contains(mail, "within 7 days"));
  // The password typed by the one who adds the account stays out of the mail.
  EXPECT_FALSE(contains(mail, "chosen by adder"));

  // A separate browser without a session, as the invited person has nothing but the link.
  Browser invited = browser();
  const std::string token = tokenIn(mail);
  r = invited.Get("/admin/set-password?t=" + token);
  ASSERT_EQ(r.result_int(), 200);
  EXPECT_TRUE(contains(r.body(), "Choose your password"));
  r = invited.Post(
      "/admin/set-password",
      {{"t", token}, {"new_password", "my own password"}, {"confirm_password", "my own password"}});
  ASSERT_EQ(r.result_int(), 302);
  invited.Get("/admin/login");
  // The password chosen by the adder stops working once the link has set another.
  EXPECT_EQ(invited
                .Post("/admin/login",
                      {{"email", "new.admin@example.org"}, {"password", "chosen by adder"}})
                .result_int(),
            401);
  r = invited.Post("/admin/login",
                   {{"email", "new.admin@example.org"}, {"password", "my own password"}});
  // A successful sign-in leads to the back office, so the target tells it apart from a return to
  // the sign-in page.
  EXPECT_EQ(header(r, "Location"), "/admin");

  // Their own line has no Delete; the other administrator's has.
  const std::string page = invited.Get("/admin/settings").body();
  EXPECT_FALSE(contains(
      page, "action=\"/admin/settings/admins/" + adminID("new.admin@example.org") + "/delete\""));
  EXPECT_TRUE(contains(
      page, "action=\"/admin/settings/admins/" + adminID("admin@example.org") + "/delete\""));
  // A link to change one's password is in every back-office header.
  EXPECT_TRUE(contains(page, "href=\"/admin/password\""));
}

TEST_F(PasswordLinksTest, WithoutMailNothingOffersALinkAndAddingSaysHowToSetThePassword) {
  begin(false);
  Browser b = browser();
  EXPECT_FALSE(contains(b.Get("/admin/login").body(), "Forgot password?"));
  EXPECT_TRUE(
      contains(b.Get("/admin/forgot-password").body(), "Password links cannot be sent here"));
  // Status 200 as with mail set up; the empty outbox is what shows that no message was queued.
  EXPECT_EQ(askForLink(b, "admin@example.org").result_int(), 200);
  EXPECT_EQ(sql().scalar("SELECT count(*) FROM outbox"), 0);

  admin->Post("/admin/settings/admins", {{"admin_email", "second@example.org"},
                                         {"admin_password", "a password!"},
                                         {"admin_confirm_password", "a password!"}});
  EXPECT_EQ(flashText(admin->Get("/admin/settings").body(), "success"),
            "Admin created. No invitation was sent, because e-mail is not set up: give them the "
            "password you chose, or set a temporary one on the server with veridy -reset-admin "
            "second@example.org.");
  EXPECT_EQ(sql().scalar("SELECT count(*) FROM outbox"), 0);
}

TEST_F(PasswordLinksTest, ARefusedAddAdminKeepsTheAddressAndShowsItsErrorByTheForm) {
  begin(false);
  // Both fields hold the same single character, so the passwords match and the refusal is about
  // length. The post's own reply is ignored, since the error and the kept address appear on the
  // next load of the settings page.
  admin->Post("/admin/settings/admins", {{"admin_email", "taken@example.org"},
                                         {"admin_password", "x"},
                                         {"admin_confirm_password", "x"}});
  const std::string page = admin->Get("/admin/settings").body();
  const auto form = page.find("id=\"add-admin\"");
  ASSERT_NE(form, std::string::npos);
  const auto error = page.find(
      "<div class=\"alert alert-error\" role=\"alert\">Password must be at least 10 "
      "characters</div>");
  EXPECT_GT(error, form) << page;
  EXPECT_TRUE(contains(
      page, "name=\"admin_email\" required autocomplete=\"off\" value=\"taken@example.org\""));
  // Shown once: the next visit has an empty form.
  EXPECT_FALSE(contains(admin->Get("/admin/settings").body(), "value=\"taken@example.org\""));
}

}  // namespace
}  // namespace veridy::server
