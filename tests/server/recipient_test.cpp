// The recipient's side: personal links, acknowledgments, file and logo delivery.

#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "app/receipt.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "server/delivery.h"
#include "server/renderer.h"
#include "storage/storage.h"
#include "support/browser.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace veridy::server {
namespace {

using testing::Browser;
using testing::header;
using testing::Reply;
using testing::ServerTest;

// Checks what a recipient meets: first the helpers that decide how a file is named and whether it
// may open in the browser, then whole requests to a running server. For those, SetUp makes one
// document, one user, the assignment between them and the token of the personal link before each
// test. The tests change the document, its file or the settings, and compare the replies with row
// counts. The counts matter as much as the pages: they separate viewing, fetching the file and
// acknowledging, and show that refused requests and an administrator's preview leave no trace.
TEST(FileDelivery, InlineUnsafeTypes) {
  // The flag says whether a type must not be shown in place. Case, outer blanks and parameters are
  // ignored, and whatever is not a plain type/subtype pair, such as "text/" or the empty string,
  // counts as unsafe. The Word type is the near miss: it has "openxmlformats" in its name but is
  // not an XML type by its ending.
  const std::pair<const char*, bool> cases[] = {
      {"application/pdf", false},
      {"image/png", false},
      {"text/plain; charset=utf-8", false},
      {"text/html; charset=utf-8", true},
      {" Text/HTML ", true},
      {"application/xhtml+xml", true},
      {"image/svg+xml", true},
      {"text/xml", true},
      {"application/xml", true},
      // Every XML-based type can carry script through an XHTML namespace or a stylesheet.
      {"application/rdf+xml", true},
      {"application/atom+xml", true},
      {"application/xslt+xml", true},
      {"Application/RSS+XML; charset=utf-8", true},
      {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", false},
      {"text/javascript; charset=utf-8", true},
      {"application/x-ecmascript", true},
      {"", true},
      {"garbage", true},
      {"text/", true},
      {"text/plain/extra", true},
  };
  for (const auto& [type, unsafe] : cases) EXPECT_EQ(inlineUnsafe(type), unsafe) << type;
}

// The stored type comes from the host's registry first, which names XML formats by their own
// types; whatever it says, an XML upload must still be a download.
TEST(FileDelivery, XmlUploadsAreDownloadedWhateverTheRegistryCallsThem) {
  for (const char* ext : {".xml", ".xsl", ".xslt", ".rdf", ".atom", ".rss", ".svg", ".xhtml"}) {
    // Looked up at run time, so the type can differ between hosts; the test asks only that each
    // possible answer is treated as unsafe.
    const std::string type = storage::mimeTypeByExtension(ext);
    EXPECT_TRUE(inlineUnsafe(type)) << ext << " stored as " << type;
  }
  // The counter-check: ordinary office and PDF files may still open in place.
  EXPECT_FALSE(inlineUnsafe(storage::mimeTypeByExtension(".docx")));
  EXPECT_FALSE(inlineUnsafe(storage::mimeTypeByExtension(".pdf")));
}

TEST(FileDelivery, DownloadNames) {
  db::Document d;
  d.FriendlyName = "Safety Rules 2025";
  // Without an original file name the friendly name serves: blanks become underscores and ".bin"
  // is added.
  EXPECT_EQ(sanitizeDownloadName(d), "Safety_Rules_2025.bin");
  d.OriginalFilename = "  \"quoted\"\tname\n.pdf ";
  // Outer blanks are trimmed and the tab and line break dropped, since a line break must not reach
  // a response header. The quotes stay, because escaping them is contentDisposition's part.
  EXPECT_EQ(sanitizeDownloadName(d), "\"quoted\"name.pdf");
  EXPECT_EQ(contentDisposition("inline", sanitizeDownloadName(d)), R"(inline; filename="\"quoted\"name.pdf")");
  d.OriginalFilename = "bad\xff.pdf";
  // The byte FF can't occur in UTF-8, so it is replaced by U+FFFD, whose encoding is EF BF BD.
  EXPECT_EQ(sanitizeDownloadName(d), "bad\xef\xbf\xbd.pdf");
  // The accented letter passes unchanged, while U+202E is written out as a visible escape. That
  // character reverses the display direction of what follows and could make a file's ending look
  // like another.
  EXPECT_EQ(contentDisposition("attachment", "caf\xc3\xa9\xe2\x80\xae.txt"),
            "attachment; filename=\"caf\xc3\xa9\\u202e.txt\"");
}

// Fixture with a server, a link document, a user assigned to it and the token of that user's
// personal link.
class RecipientTest : public ServerTest {
 protected:
  void SetUp() override {
    start();
    // The angle brackets show on each page whether the name is escaped, and the blanks around the
    // address whether it is trimmed.
    doc = createDocument("Safety <Rules>", "safety", " https://intranet.example/safety.pdf ");
    user = createUser("Ann");
    // Needed for the link to work: a well-made token for a document that isn't assigned to its
    // user is refused.
    assign(doc, user);
    token = application->TokenManager().Generate(doc, user);
  }
  // No edit changes a document's type, so the link becomes a file-less upload on the row itself.
  void makeUpload() { sql().exec("UPDATE documents SET type = 'upload', link_target = NULL WHERE id = ?", doc); }
  // Points the document at a file under the data directory, with the path given relative to it.
  // Name and slug are repeated as SetUp chose them, so that only the file changes. The document
  // has to be an upload already, so makeUpload() comes first.
  void changeFile(const std::string& path, const std::string& mime, const std::string& originalName) {
    store::DocumentChange change;
    change.FriendlyName = "Safety <Rules>";
    change.LinkSlug = "safety";
    change.NewFile = store::DocumentChange::File{path, mime, originalName, ""};
    ASSERT_TRUE(stores().documents.update(doc, change));
  }
  // The name is pasted into the statement, so pass literal table names only.
  std::int64_t count(const char* table) { return sql().scalar(std::string("SELECT count(*) FROM ") + table); }

  std::string doc, user, token;
};

TEST_F(RecipientTest, ViewThenAcknowledge) {
  Browser b = browser();
  // The long User-Agent is there for the length check further down, which would show any cut.
  Reply r = b.Get("/doc/safety?t=" + token, {{"User-Agent", std::string(3000, 'u')}});
  EXPECT_EQ(r.result_int(), 200);
  EXPECT_NE(r.body().find("Please review the document and acknowledge when ready."), std::string::npos);
  EXPECT_NE(r.body().find("Hello, <strong>Ann</strong>"), std::string::npos);
  EXPECT_NE(r.body().find("Safety &lt;Rules&gt;"), std::string::npos);
  // The document opens through the service, which records it; the button says where it leads.
  EXPECT_NE(r.body().find("href=\"/f/safety?t=" + token + "\" target=\"_blank\" rel=\"noopener\">Open document</a>"),
            std::string::npos);
  EXPECT_NE(r.body().find("Opens intranet.example"), std::string::npos);
  EXPECT_NE(r.body().find("Pressing the button records the time, your network address and your browser"),
            std::string::npos);
  EXPECT_NE(r.body().find("action=\"/doc/safety/ack?t=" + token + "\""), std::string::npos);
  EXPECT_EQ(sql().scalar("SELECT length(user_agent) FROM access_logs"), 3000);  // stored whole

  r = b.Get("/doc/safety?t=%20" + token + "%20");  // blanks around the token are ignored
  EXPECT_NE(r.body().find("You have viewed this document but not yet acknowledged it."), std::string::npos);
  // Each view adds a row, so a second look at the page makes two.
  EXPECT_EQ(count("access_logs"), 2);

  r = b.Post("/doc/safety/ack?t=" + token);
  EXPECT_EQ(r.result_int(), 200);
  EXPECT_NE(r.body().find("Thank You!"), std::string::npos);
  // The pattern covers the whole page, so replacing it with its group leaves just the time.
  // "[\s\S]" is used because a dot does not match line breaks. If the page has no such entry,
  // nothing is replaced and the next check fails and prints the page.
  const std::string firstTime = std::regex_replace(r.body(), std::regex(R"([\s\S]*<dt>Acknowledged</dt><dd>([^<]*)</dd>[\s\S]*)"), "$1");
  EXPECT_TRUE(std::regex_match(firstTime, std::regex(R"([A-Z][a-z]+ \d{1,2}, \d{4} at \d{1,2}:\d\d [AP]M UTC)"))) << firstTime;
  EXPECT_EQ(count("access_logs"), 2);  // acknowledging is not an opening

  // A second acknowledgment changes nothing and shows the first time.
  r = b.Post("/doc/safety/ack", {{"t", token}});
  // This time the token came in the form's body instead of the address; both ways are accepted.
  EXPECT_EQ(r.result_int(), 200);
  EXPECT_NE(r.body().find(firstTime), std::string::npos);
  // Times are shown to the minute, so it is this count that proves no second record was stored.
  EXPECT_EQ(count("acknowledgments"), 1);

  r = b.Get("/doc/safety?t=" + token);
  EXPECT_NE(r.body().find("You have already acknowledged this document on " + firstTime + "."), std::string::npos);
  EXPECT_EQ(r.body().find("I Acknowledge This Document"), std::string::npos);
}

TEST_F(RecipientTest, ConcurrentAcknowledgmentsCollapseIntoOneRow) {
  std::vector<std::future<unsigned>> results;
  for (int i = 0; i < 16; ++i) {
    // The explicit policy forces a thread for each post; the default one may put the work off
    // until get() and run the posts one after another. Each thread has its own browser, and shares
    // only the token, which nobody changes.
    results.push_back(std::async(std::launch::async, [&] {
      Browser b = browser();
      return b.Post("/doc/safety/ack?t=" + token).result_int();
    }));
  }
  // Those who lose the race must be answered like the winner, since their document is acknowledged
  // too. get() also waits for each thread before the rows are counted.
  for (auto& f : results) EXPECT_EQ(f.get(), 200u);
  EXPECT_EQ(count("acknowledgments"), 1);
}

TEST_F(RecipientTest, RefusalsTable) {
  // The document exists and its tokens are properly made, but nobody is assigned to it.
  const std::string other = createDocument("Other", "other", "https://x");
  const std::string otherToken = application->TokenManager().Generate(other, user);  // not assigned
  const std::string foreignToken = application->TokenManager().Generate(other, user);
  // Same secret as the server, a lifetime of one second and a clock two hours back: the token is
  // genuine and long expired.
  tokens::Manager expired("test-secret", std::chrono::seconds(1), [] { return base::Now() - std::chrono::hours(2); });
  const std::string oldToken = expired.Generate(doc, user);
  std::string altered = token;
  // Picks a letter that is sure to differ from the one in place, so the token is changed whatever
  // it was.
  altered[10] = altered[10] == 'A' ? 'B' : 'A';

  Browser b = browser();
  // An empty text means that only the status is checked. An unknown document is 404 with or
  // without a token, while the link itself is judged only for a document that exists. "%3D" adds
  // an "=" to a good token, which must not be accepted as harmless padding.
  const struct {
    std::string target;
    unsigned status;
    std::string text;
  } views[] = {
      {"/doc/safety", 401, "Personal Access Link Required"},
      {"/doc/nowhere", 404, ""},
      {"/doc/safety?t=" + oldToken, 401, "Invalid or Expired Link"},
      {"/doc/safety?t=" + altered, 401, "Invalid or Expired Link"},
      {"/doc/safety?t=" + token + "%3D", 401, "Invalid or Expired Link"},
      {"/doc/safety?t=" + foreignToken, 401, "Invalid or Expired Link"},
      {"/doc/other?t=" + otherToken, 401, "Invalid or Expired Link"},
      {"/doc/nowhere?t=" + altered, 404, ""},
  };
  for (const auto& v : views) {
    const Reply r = b.Get(v.target);
    EXPECT_EQ(r.result_int(), v.status) << v.target;
    if (!v.text.empty()) {
      EXPECT_NE(r.body().find(v.text), std::string::npos) << v.target;
    }
  }
  // The expired link's page still names the document, with the name escaped.
  EXPECT_NE(b.Get("/doc/safety?t=" + oldToken).body().find("Document: <strong>Safety &lt;Rules&gt;</strong>"), std::string::npos);
  // A post without a token is 400, whereas a view without one is 401.
  EXPECT_EQ(b.Post("/doc/safety/ack").result_int(), 400u);
  EXPECT_EQ(b.Post("/doc/safety/ack?t=" + altered).result_int(), 401u);
  EXPECT_EQ(b.Post("/doc/other/ack?t=" + otherToken).result_int(), 401u);
  EXPECT_EQ(b.Post("/doc/nowhere/ack?t=" + altered).result_int(), 404u);
  // Counted before the first request that succeeds, so a row here could only come from a refusal.
  EXPECT_EQ(count("access_logs"), 0);
  EXPECT_EQ(count("acknowledgments"), 0);

  // Archiving the user closes the link; restoring opens it again.
  ASSERT_TRUE(stores().users.archive(user));
  // The token is unchanged, so its user's state has to be looked up with each request.
  EXPECT_EQ(b.Get("/doc/safety?t=" + token).result_int(), 401u);
  EXPECT_EQ(b.Post("/doc/safety/ack?t=" + token).result_int(), 401u);
  ASSERT_TRUE(stores().users.restore(user));
  EXPECT_EQ(b.Get("/doc/safety?t=" + token).result_int(), 200u);
  // An archived document is gone for its links.
  ASSERT_TRUE(stores().documents.archive(doc));
  // An archived document answers 404, an archived user 401.
  EXPECT_EQ(b.Get("/doc/safety?t=" + token).result_int(), 404u);
  EXPECT_EQ(b.Post("/doc/safety/ack?t=" + token).result_int(), 404u);
}

// Without a check the engine writes on into the removed file and the recipient is told the
// acknowledgment was saved, though the next start will never see it.
TEST_F(RecipientTest, AcknowledgmentIsRefusedWhileTheDatabaseFileIsGone) {
  // The test moves the database file away, which has a meaning only where the database is one.
  if (onPostgres()) GTEST_SKIP() << "a check of the SQLite file";
  const std::string db = dir.file("data/veridy.db");
  Browser b = browser();
  // An open file handle follows a rename, so the server could go on writing to the moved file
  // without an error. That is why only a check of the path can refuse here.
  std::filesystem::rename(db, db + ".away");
  EXPECT_EQ(b.Post("/doc/safety/ack?t=" + token).result_int(), 500u);
  // Moving the same file back is enough: the server isn't restarted, and the next post succeeds.
  std::filesystem::rename(db + ".away", db);
  EXPECT_EQ(count("acknowledgments"), 0);
  EXPECT_EQ(b.Post("/doc/safety/ack?t=" + token).result_int(), 200u);
  EXPECT_EQ(count("acknowledgments"), 1);
}

TEST_F(RecipientTest, ReceiptAfterAcknowledgmentChecksAgainstThePublishedKey) {
  Browser b = browser();
  // The link is good, so this is 404 for a missing record; the two requests after it are 401 for
  // the link.
  EXPECT_EQ(b.Get("/doc/safety/receipt?t=" + token).result_int(), 404u);  // nothing to sign yet
  EXPECT_EQ(b.Get("/doc/safety/receipt?t=forged").result_int(), 401u);
  EXPECT_EQ(b.Get("/doc/safety/receipt").result_int(), 401u);
  const Reply ack = b.Post("/doc/safety/ack?t=" + token);
  ASSERT_EQ(ack.result_int(), 200u);
  EXPECT_NE(ack.body().find("/doc/safety/receipt?t=" + token), std::string::npos) << ack.body();

  const Reply receipt = b.Get("/doc/safety/receipt?t=" + token);
  ASSERT_EQ(receipt.result_int(), 200u);
  // The name is built from the slug and the acknowledged version.
  EXPECT_EQ(header(receipt, "Content-Disposition"), "attachment; filename=\"receipt-safety-v1.txt\"");
  EXPECT_EQ(header(receipt, "Cache-Control"), "no-store");
  const Reply published = b.Get("/.well-known/veridy-signing-key");
  ASSERT_EQ(published.result_int(), 200u);
  // The key comes from the server's public address, as an outsider would get it, and not from the
  // application object.
  const app::ReceiptCheck check = app::VerifyReceipt(receipt.body(), base::PublicKey::FromPem(published.body()));
  ASSERT_TRUE(check.Valid) << check.Problem << "\n" << receipt.body();
  // The receipt is plain text, so the name stands in it unescaped.
  EXPECT_EQ(check.Fields.DocumentName, "Safety <Rules>");
  EXPECT_EQ(check.Fields.RecipientName, "Ann");
  // With no stored hash the "?" makes the comparison fail instead of ending in an exception.
  EXPECT_EQ(check.Fields.ContentSha256, stores().documents.findActive(doc)->ContentSha256.value_or("?"));
  const auto stored = stores().acknowledgments.record(doc, user);
  ASSERT_TRUE(stored);
  EXPECT_EQ(check.Fields.ChainPosition, stored->ChainPosition);
  // Compared as parsed times, so the two texts may be written differently.
  EXPECT_EQ(base::ParseDBTime(check.Fields.AcknowledgedAt), base::ParseDBTime(stored->AcknowledgedAt));
  EXPECT_TRUE(check.Fields.AcknowledgedAt.ends_with("Z")) << check.Fields.AcknowledgedAt;
  // The date takes positions 0 to 9, as in "2026-03-04", so the separator is at 10.
  EXPECT_EQ(check.Fields.AcknowledgedAt[10], 'T');
  EXPECT_TRUE(check.Fields.Server.starts_with("http://")) << check.Fields.Server;
  EXPECT_TRUE(check.Fields.Server.ends_with("/")) << check.Fields.Server;
  // The server's address ends in a slash, so the path is added without one.
  EXPECT_EQ(check.Fields.KeyURL, check.Fields.Server + ".well-known/veridy-signing-key");

  // An outsider checks it with openssl alone, as the README says: the signature line's digits
  // over every byte before that line.
  testing::TempDir files;
  const std::string& text = receipt.body();
  // Searched from the end, so that the same words earlier in the text, for instance in a
  // document's name, would not be taken for the signature line.
  const std::size_t signatureLine = text.rfind("signature: ");
  testing::WriteFile(files.file("signed.bin"), text.substr(0, signatureLine));
  std::string signature;
  // "signature: " is 11 characters long, and 128 hex digits after it make a signature of 64 bytes.
  const std::string hex = text.substr(signatureLine + 11, 128);
  for (std::size_t i = 0; i < hex.size(); i += 2)
    signature += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  testing::WriteFile(files.file("signature.bin"), signature);
  testing::WriteFile(files.file("key.pem"), published.body());
  // Returns openssl's exit status, which is 0 when the signature fits. "-rawin" hands over the
  // data itself rather than a digest made beforehand.
  const auto openssl = [&](const std::string& data) {
    testing::Process p("/usr/bin/openssl",
                       {"pkeyutl", "-verify", "-pubin", "-inkey", files.file("key.pem"), "-rawin",
                        "-in", data, "-sigfile", files.file("signature.bin")});
    return p.wait(std::chrono::seconds(30));
  };
  EXPECT_EQ(openssl(files.file("signed.bin")), 0);
  // Only the first byte is replaced and the length stays the same, so the failure is due to the
  // content alone.
  testing::WriteFile(files.file("changed.bin"), "x" + text.substr(1, signatureLine - 1));
  EXPECT_NE(openssl(files.file("changed.bin")), 0);
  // The same record, offered again from the document page.
  EXPECT_NE(b.Get("/doc/safety?t=" + token).body().find("Download your signed receipt"), std::string::npos);
}

// An administrator publishes version 2 through the edit form: the recipient is asked again, is
// told what changed, and each receipt names the version and content it was for.
TEST_F(RecipientTest, ANewVersionIsAcknowledgedAgainAndEachReceiptNamesItsVersion) {
  Browser b = browser();
  ASSERT_EQ(b.Post("/doc/safety/ack?t=" + token).result_int(), 200u);
  // Kept now because the server gives out a receipt for the current version only; after the update
  // this one could not be fetched again.
  const std::string firstReceipt = b.Get("/doc/safety/receipt?t=" + token).body();
  const std::string firstHash = *stores().documents.findActive(doc)->ContentSha256;

  Browser admin = adminBrowser();
  // The ticked "new_version" box is what turns the edit into a new version. The note has angle
  // brackets to show that it is escaped on the recipient's page.
  const Reply saved = admin.PostMultipart(
      "/admin/documents/" + doc, {{"friendly_name", "Safety <Rules>"},
                                  {"link_slug", "safety"},
                                  {"link_target", "https://intranet.example/safety-2027.pdf"},
                                  {"new_version", "on"},
                                  {"change_note", "Ladders <2 m> need a second person"}});
  ASSERT_EQ(saved.result_int(), 302) << saved.body();
  EXPECT_EQ(header(saved, "Location"), "/admin/documents/" + doc + "/status");
  const std::string status = admin.Get(header(saved, "Location")).body();
  EXPECT_NE(status.find("Version 2 published: every recipient must acknowledge it again."),
            std::string::npos);
  // The status page still shows what the recipient had acknowledged, although it no longer counts
  // for the current version.
  EXPECT_NE(status.find("Version 1 acknowledged "), std::string::npos) << status;
  EXPECT_NE(status.find("Earlier Versions"), std::string::npos);
  EXPECT_NE(status.find(firstHash), std::string::npos) << "version 1's content hash is listed";

  const std::string page = b.Get("/doc/safety?t=" + token).body();
  EXPECT_NE(page.find("<strong>Version 2</strong>"), std::string::npos) << page;
  EXPECT_NE(page.find("What changed: Ladders &lt;2 m&gt; need a second person"), std::string::npos);
  EXPECT_NE(page.find("I Acknowledge This Document"), std::string::npos);
  // Version 2 has no acknowledgment yet, so there is nothing to give a receipt for.
  EXPECT_EQ(b.Get("/doc/safety/receipt?t=" + token).result_int(), 404u);
  // The form carries the version the page was built for, which is how a later press can be told
  // apart from one on an outdated page.
  EXPECT_NE(page.find("name=\"version\" value=\"2\""), std::string::npos);

  // A press on a page shown before the revision acknowledges nothing, says why and shows the new
  // version; being no opening of the page, it records none.
  const std::int64_t views = count("access_logs");
  const Reply stale = b.Post("/doc/safety/ack?t=" + token, {{"version", "1"}});
  EXPECT_EQ(stale.result_int(), 409u);
  EXPECT_NE(stale.body().find("This document was updated to version 2 while your page was open"), std::string::npos)
      << stale.body();
  EXPECT_NE(stale.body().find("name=\"version\" value=\"2\""), std::string::npos);
  // Asks about the current version, so the result is empty although version 1 was acknowledged.
  EXPECT_FALSE(stores().acknowledgments.acknowledgedAt(doc, user));
  EXPECT_EQ(count("access_logs"), views);
  // A version that is not a number is a malformed request, 400, and not the conflict of an
  // outdated page, 409.
  EXPECT_EQ(b.Post("/doc/safety/ack?t=" + token, {{"version", "two"}}).result_int(), 400u);

  ASSERT_EQ(b.Post("/doc/safety/ack?t=" + token, {{"version", "2"}}).result_int(), 200u);
  const base::PublicKey key = base::PublicKey::FromPem(b.Get("/.well-known/veridy-signing-key").body());
  const app::ReceiptCheck second = app::VerifyReceipt(b.Get("/doc/safety/receipt?t=" + token).body(), key);
  ASSERT_TRUE(second.Valid) << second.Problem;
  EXPECT_EQ(second.Fields.DocumentVersion, 2);
  // For a link document the hash is made from its address, so a changed address gives a new
  // content hash.
  EXPECT_EQ(second.Fields.ContentSha256, store::LinkContentHash("https://intranet.example/safety-2027.pdf"));
  // The first receipt is still good evidence of version 1.
  const app::ReceiptCheck first = app::VerifyReceipt(firstReceipt, key);
  ASSERT_TRUE(first.Valid) << first.Problem;
  EXPECT_EQ(first.Fields.DocumentVersion, 1);
  EXPECT_EQ(first.Fields.ContentSha256, firstHash);
  // The acknowledgment of version 1 was set aside in its own table, not deleted.
  EXPECT_EQ(sql().scalar("SELECT count(*) FROM superseded_acknowledgments WHERE document_id = ?", doc), 1);

  // Without the box, an edit stays a plain change of the current version.
  ASSERT_EQ(admin.PostMultipart("/admin/documents/" + doc,
                                {{"friendly_name", "Safety"},
                                 {"link_slug", "safety"},
                                 {"link_target", "https://intranet.example/safety-2027.pdf"},
                                 {"change_note", "ignored"}})
                .result_int(),
            302);
  // The note sent without the box has no effect, and the renamed document stays at version 2.
  EXPECT_EQ(stores().documents.findActive(doc)->Version, 2);
  EXPECT_TRUE(stores().acknowledgments.acknowledgedAt(doc, user));
  // A note that is too long refuses the whole change.
  const Reply refused = admin.PostMultipart("/admin/documents/" + doc,
                                            {{"friendly_name", "Safety"},
                                             {"link_slug", "safety"},
                                             {"link_target", "https://intranet.example/v3.pdf"},
                                             {"new_version", "on"},
                                             {"change_note", std::string(2001, 'x')}});
  // The note has 2001 characters. The redirect leads back to the edit form, where a saved change
  // leads to the status page.
  EXPECT_EQ(header(refused, "Location"), "/admin/documents/" + doc + "/edit");
  EXPECT_EQ(stores().documents.findActive(doc)->Version, 2);
  // The new address came in the same form as the refused note, and it must not be saved without
  // it.
  EXPECT_EQ(stores().documents.findActive(doc)->LinkTarget, "https://intranet.example/safety-2027.pdf");
}

TEST_F(RecipientTest, RenamedDocumentRedirectsToItsNewSlug) {
  store::DocumentChange rename;
  rename.FriendlyName = "Safety <Rules>";
  rename.LinkSlug = "safety-2026";
  ASSERT_TRUE(stores().documents.update(doc, rename));
  Browser b = browser();
  const Reply r = b.Get("/doc/safety?t=" + token);
  EXPECT_EQ(r.result_int(), 302);
  // The token is carried over, so links already sent keep working after a rename.
  EXPECT_EQ(header(r, "Location"), "/doc/safety-2026?t=" + token);
  // The redirect itself is no view; the recipient has not seen the page yet.
  EXPECT_EQ(count("access_logs"), 0);
  // A post to the old address is handled at once. Browsers usually follow a 302 with a GET, so a
  // redirect here would lose the acknowledgment.
  EXPECT_EQ(b.Post("/doc/safety/ack?t=" + token).result_int(), 200u);
  EXPECT_EQ(sql().scalar("SELECT count(*) FROM acknowledgments WHERE document_id = ?", doc), 1);
}

TEST_F(RecipientTest, NonWebTargetsAndMissingFiles) {
  store::DocumentChange share;
  share.FriendlyName = "Safety <Rules>";
  share.LinkSlug = "safety";
  // The blank in the path checks that the location is shown exactly as stored, ready to be copied.
  share.LinkTarget = "smb://files/Team Docs/safety.pdf";
  ASSERT_TRUE(stores().documents.update(doc, share));
  Browser b = browser();
  Reply r = b.Get("/doc/safety?t=" + token);
  EXPECT_NE(r.body().find("A location on your organisation&#39;s network"), std::string::npos) << r.body();
  // Browsers do not open smb:// from a web page: the button leads to the location, recorded.
  r = b.Get("/f/safety?t=" + token);
  // A page with status 200 takes the place of the 303 redirect that a web address gets.
  EXPECT_EQ(r.result_int(), 200u);
  EXPECT_NE(r.body().find("Document location (copy this path into your file manager):"), std::string::npos);
  EXPECT_NE(r.body().find("<code class=\"document-path\">smb://files/Team Docs/safety.pdf</code>"), std::string::npos);
  // Showing the location counts as opening the document, as there is no later step the server
  // could see.
  EXPECT_EQ(count("file_openings"), 1);

  // Leaves a document with neither a link nor a file. Its page says so but still offers the
  // acknowledgment, and the file's address answers 404.
  makeUpload();
  r = b.Get("/doc/safety?t=" + token);
  EXPECT_NE(r.body().find("Document is not currently accessible. Please contact your administrator."), std::string::npos);
  EXPECT_NE(r.body().find("I Acknowledge This Document"), std::string::npos);
  EXPECT_EQ(b.Get("/f/safety?t=" + token).result_int(), 404u);
}

TEST_F(RecipientTest, FilesAreStreamedSafely) {
  std::filesystem::create_directories(dir.file("data/docs"));
  testing::WriteFile(dir.file("data/docs/a-report.pdf"), "%PDF-1.7 body");
  testing::WriteFile(dir.file("data/docs/b-page.html"), "<script>alert(1)</script>");
  // Has to come before the first changeFile(), since SetUp made a link document.
  makeUpload();
  changeFile("docs/a-report.pdf", "application/pdf", "Report \"Q1\".pdf");
  Browser b = browser();
  Reply r = b.Get("/f/safety?t=" + token);
  EXPECT_EQ(r.result_int(), 200u);
  EXPECT_EQ(r.body(), "%PDF-1.7 body");
  EXPECT_EQ(header(r, "Content-Type"), "application/pdf");
  // "%PDF-1.7" is 8 characters, and the blank and "body" make 13.
  EXPECT_EQ(header(r, "Content-Length"), "13");
  EXPECT_EQ(header(r, "Content-Disposition"), R"(inline; filename="Report \"Q1\".pdf")");
  // Keeps the browser to the declared type instead of guessing another from the content.
  EXPECT_EQ(header(r, "X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(count("access_logs"), 0);  // fetching the file is not an opening

  changeFile("docs/b-page.html", " Text/HTML ", "");  // no original name
  r = b.Get("/f/safety?t=" + token);
  // The stored type is HTML with odd case and blanks. It is replaced by a neutral type and sent as
  // an attachment, so the script in the file cannot run as a page of this site.
  EXPECT_EQ(header(r, "Content-Type"), "application/octet-stream");
  // With no original name the friendly name is used; its angle brackets are allowed in a quoted
  // file name.
  EXPECT_EQ(header(r, "Content-Disposition"), R"(attachment; filename="Safety_<Rules>.bin")");

  EXPECT_EQ(b.Get("/f/safety").result_int(), 401u);
  EXPECT_EQ(b.Get("/f/safety?t=x" + token).result_int(), 401u);
  std::filesystem::remove(dir.file("data/docs/b-page.html"));
  // The document's row still names the file, but the file is gone from disk.
  EXPECT_EQ(b.Get("/f/safety?t=" + token).result_int(), 404u);
}

TEST_F(RecipientTest, LogoFallsBackToTheEmbeddedOne) {
  std::vector<std::string> warnings;
  // The sink writes into a local vector, so the default logger has to be set back before the test
  // returns. Use only EXPECT checks up to that point: a failing ASSERT would leave early, with the
  // logger still pointing at a vector that no longer exists.
  log::SetDefault(std::make_shared<log::Logger>([&](std::string_view line) { warnings.emplace_back(line); }));
  Browser b = browser();
  Reply r = b.Get("/branding/logo");
  EXPECT_EQ(r.result_int(), 200u);
  EXPECT_EQ(header(r, "Content-Type"), "image/svg+xml");
  // An SVG opened on its own can carry script; this policy permits nothing but its inline styles.
  EXPECT_EQ(header(r, "Content-Security-Policy"), "default-src 'none'; style-src 'unsafe-inline'");
  EXPECT_EQ(header(r, "Cache-Control"), "public, max-age=300");
  EXPECT_NE(r.body().find("<svg"), std::string::npos);

  std::filesystem::create_directories(dir.file("data/branding"));
  testing::WriteFile(dir.file("data/branding/logo.png"), "\x89PNG\r\n\x1a\n");
  stores().settings.put("branding_logo", "branding/logo.png");
  // The setting was written straight to the store, and the running application takes it up with
  // this call.
  application->ReloadSettings();
  r = b.Get("/branding/logo");
  EXPECT_EQ(header(r, "Content-Type"), "image/png");
  // header() gives an empty string here: a PNG is sent without the policy that the SVG needs.
  EXPECT_EQ(header(r, "Content-Security-Policy"), "");
  EXPECT_EQ(r.body(), "\x89PNG\r\n\x1a\n");

  // The setting still names the file, so this is the case of a configured logo that has gone
  // missing. The recipient gets the embedded one, and the log tells the administrator.
  std::filesystem::remove(dir.file("data/branding/logo.png"));
  r = b.Get("/branding/logo");
  EXPECT_EQ(header(r, "Content-Type"), "image/svg+xml");
  bool warned = false;
  for (const auto& line : warnings) warned |= line.find("msg=\"configured branding logo missing, serving default\"") != std::string::npos;
  EXPECT_TRUE(warned);
  log::SetDefault(std::make_shared<log::Logger>(log::StderrSink()));
}

// The administrator opening a recipient's link from the status page sees it as a preview: the
// recipient's record gains neither an opening nor an acknowledgment.
TEST_F(RecipientTest, SignedInAdministratorOnlyPreviews) {
  Browser admin = adminBrowser();
  Reply r = admin.Get("/doc/safety?t=" + token);
  EXPECT_EQ(r.result_int(), 200);
  EXPECT_NE(r.body().find("<strong>Preview.</strong>"), std::string::npos);
  // The preview leaves the button out, and the post below shows that the server also refuses an
  // acknowledgment sent without it.
  EXPECT_EQ(r.body().find("I Acknowledge This Document"), std::string::npos);
  EXPECT_EQ(count("access_logs"), 0);

  r = admin.Post("/doc/safety/ack?t=" + token);
  EXPECT_EQ(r.result_int(), 403);
  EXPECT_EQ(count("acknowledgments"), 0);

  // The same link without the administrator's session is the recipient's, recorded as ever.
  Browser recipient = browser();
  r = recipient.Get("/doc/safety?t=" + token);
  EXPECT_EQ(r.body().find("Preview."), std::string::npos);
  EXPECT_NE(r.body().find("I Acknowledge This Document"), std::string::npos);
  EXPECT_EQ(count("access_logs"), 1);
  EXPECT_EQ(recipient.Post("/doc/safety/ack?t=" + token).result_int(), 200);
  EXPECT_EQ(count("acknowledgments"), 1);
}

TEST_F(RecipientTest, ViewShowsExpiryAndWhereALongAddressLeads) {
  // The address has a user name, a port, capitals and a long path, while the page is to show just
  // "intranet.example".
  const std::string longTarget = "https://User@Intranet.example:8443/" + std::string(250, 'p') + "/handbook.pdf?x=1";
  sql().exec("UPDATE documents SET link_target = ? WHERE id = ?", longTarget, doc);
  Browser b = browser();
  const Reply r = b.Get("/doc/safety?t=" + token);
  EXPECT_NE(r.body().find("Opens intranet.example</p>"), std::string::npos);  // its host, not the address
  EXPECT_EQ(r.body().find(std::string(250, 'p')), std::string::npos);
  const Reply opened = b.Get("/f/safety?t=" + token);
  EXPECT_EQ(opened.result_int(), 303);
  // Only the display is shortened: the redirect keeps the address to the last character, query
  // included.
  EXPECT_EQ(header(opened, "Location"), longTarget);  // the link itself is whole
  // The default lifetime is a week; the page says when, in UTC.
  const auto expires = base::FormatLongTime(base::Time(
      std::chrono::floor<std::chrono::seconds>(base::Now()) + std::chrono::hours(168)));
  // Only the part before " at " is compared, for instance "March 4, 2026". The token was made in
  // SetUp, a little before this calculation, so the minutes could differ.
  EXPECT_NE(r.body().find("This personal link expires on " + expires.substr(0, expires.find(" at "))),
            std::string::npos)
      << r.body();
  EXPECT_NE(r.body().find(" UTC.</p>"), std::string::npos);
}

TEST_F(RecipientTest, EveryPageCarriesThePolicyAndNoInlineCode) {
  Browser b = browser();
  // Covers pages with a good link, a bad one and none, and the administrators' sign-in page, since
  // each may be built in a different way.
  const std::string targets[] = {"/", "/doc/safety", "/doc/safety?t=" + token, "/doc/safety?t=forged", "/admin/login"};
  for (const std::string& target : targets) {
    const Reply r = b.Get(target);
    EXPECT_EQ(header(r, "Content-Security-Policy"), kPageContentSecurityPolicy) << target;
    const std::string& body = r.body();
    EXPECT_TRUE(body.find("<script src=") != std::string::npos) << target;
    EXPECT_EQ(body.find("<script>"), std::string::npos) << target;
    EXPECT_EQ(body.find("<style"), std::string::npos) << target;
    // Finds attributes such as onclick=" or style=" that follow a blank. Scripts and styles belong
    // in files of their own.
    EXPECT_FALSE(std::regex_search(body, std::regex(R"(\s(on[a-z]+|style)=")"))) << target;
  }
}

TEST_F(RecipientTest, FaviconIsServed) {
  const Reply r = browser().Get("/favicon.ico");
  EXPECT_EQ(r.result_int(), 200);
  // The content is SVG in spite of the ".ico" in the address; browsers go by this header.
  EXPECT_EQ(header(r, "Content-Type"), "image/svg+xml");
  EXPECT_EQ(header(r, "Content-Security-Policy"), "default-src 'none'; style-src 'unsafe-inline'");
  EXPECT_NE(r.body().find("<svg"), std::string::npos);
}

}  // namespace
}  // namespace veridy::server
