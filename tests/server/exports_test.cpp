// CSV exports and the evidence page over HTTP. Every CSV is read back by Python's csv module,
// an independent RFC 4180 reader, so a quoting fault shows as a wrong field, not as a string
// that merely looks right.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/csv.h"
#include "base/timefmt.h"
#include "base/uuid.h"
#include "support/browser.h"

namespace veridy::server {
namespace {

using testing::Browser;
using testing::header;
using testing::Reply;
using testing::ServerTest;
using Rows = std::vector<std::vector<std::string>>;

// The parsed value is dereferenced without a check, so each literal passed in has to be a time
// that ParseDBTime accepts. The tests use the result as a bound SQL parameter in place of the real
// time of an event.
base::Time at(const char* stored) {
  return *base::ParseDBTime(stored);
}

// Tests build their records through the stores, then overwrite the recorded times with fixed ones
// by SQL, and only then request the export. Done in that order, whole rows can be compared with
// literals.
class ExportsTest : public ServerTest {
 protected:
  // Python prints the rows as JSON, so commas, quotes and line breaks inside a field survive the
  // way back and cell boundaries stay exact. Use it for contents only: the byte order mark and the
  // line endings are lost here and need checks on the raw body.
  Rows parseCsv(const std::string& body) {
    const std::string path = dir.file("export.csv");
    testing::WriteFile(path, body);
    // Three reader options matter. newline="" leaves line breaks to the csv module, so one inside
    // a quoted field is kept; utf-8-sig drops the byte order mark, which would otherwise stick to
    // the first header cell; strict=True turns malformed quoting into an exception, and so into a
    // non-zero exit.
    const std::string cmd =
        "/usr/bin/python3 -c 'import csv, json, sys; "
        "print(json.dumps(list(csv.reader(open(sys.argv[1], newline=\"\", encoding=\"utf-8-sig\"), "
        "strict=True))))' " +
        path;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) throw std::runtime_error("popen failed");
    std::string out;
    char buf[65536];
    // The output is read to its end before pclose. The JSON of the 3000-recipient export is larger
    // than one buffer, so a single fread would cut it short.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    // EXPECT does not leave the function. If Python fails it has printed nothing, because it
    // prints once after reading every row, and the JSON parse below then throws on the empty text
    // and ends the test.
    EXPECT_EQ(::pclose(p), 0) << "the CSV did not parse";
    return nlohmann::json::parse(out).get<Rows>();
  }

  // The export is written to the spool directory; nothing of it may stay there.
  bool spoolEmpty() const { return std::filesystem::is_empty(dir.file("data") + "/tmp"); }

  // Gives the user's openings the listed times, the first time to the lowest id and so on. The
  // rows are chosen by user alone, so the list must have one time for every opening the user has,
  // across all documents.
  void setOpenings(const std::string& userID, const std::vector<const char*>& times) {
    std::vector<std::string> ids;
    // The ids are collected before anything is updated, so no row changes while the query is still
    // being read.
    sql().each(
        "SELECT id FROM access_logs WHERE user_id = ? ORDER BY id",
        [&](const db::Row& r) { ids.push_back(r.text(0)); }, userID);
    // A failed ASSERT returns from this helper only. The calling test is marked as failed but
    // carries on with unchanged times.
    ASSERT_EQ(ids.size(), times.size());
    for (std::size_t i = 0; i < ids.size(); ++i)
      sql().exec("UPDATE access_logs SET accessed_at = ? WHERE id = ?", at(times[i]), ids[i]);
  }

  // The first ten characters of the ISO form are the date: "2025-03-05T09:00:00Z" gives
  // "2025-03-05". It is the UTC date, which the export file names are expected to carry.
  static std::string today() { return base::FormatISO8601UTC(base::Now()).substr(0, 10); }
};

// The tests below also address columns by position: 3 is the status, 7 the time of acknowledgment,
// 9 the user agent, and the versions are counted from the end. A column added, removed or moved
// means changing those indexes too.
const std::vector<std::string> kDocumentHeader = {"Name",
                                                  "Email",
                                                  "Archived",
                                                  "Status",
                                                  "First Opened",
                                                  "Last Opened",
                                                  "Openings",
                                                  "Acknowledged At",
                                                  "Acknowledgment IP",
                                                  "Acknowledgment User Agent",
                                                  "Emails Sent",
                                                  "Slack Messages Sent",
                                                  "Rocket.Chat Messages Sent",
                                                  "Acknowledged Content SHA-256",
                                                  "Acknowledgment Chain Entry",
                                                  "Acknowledged Version",
                                                  "Earlier Versions Acknowledged",
                                                  "Chain Head At Export",
                                                  "Document First Opened",
                                                  "Document Openings"};

// Each recipient stresses a different part of the format: Jane has a comma and quotes in her name,
// Zoë a line break and non-ASCII letters, and the third a name that a spreadsheet would run as a
// formula.
TEST_F(ExportsTest, DocumentCsvHoldsEveryRecipientAndReadsBackExactly) {
  start();
  Browser b = adminBrowser();
  const std::string doc = createDocument("Policy", "richtlinie-ü-2025");
  const std::string jane = createUser("Smith, Jane \"JJ\"", "jane@example.org");
  const std::string zoe = createUser("Zoë\nØrsted");
  const std::string formula = createUser("=HYPERLINK(\"http://evil\")");
  for (const auto& u : {jane, zoe, formula}) assign(doc, u);

  recordOpening(doc, jane);
  recordOpening(doc, jane);
  // The quarter second is there to be dropped: 10:30:00.25 must be exported as 10:30:00Z.
  setOpenings(jane, {"2025-03-05 09:00:00+00:00", "2025-03-05 10:30:00.25+00:00"});
  // The user agent comes from the recipient's side, so it gets the same formula treatment as a
  // name: the export must put an apostrophe before its equals sign.
  ASSERT_EQ(stores().acknowledgments.acknowledge(doc, jane, {"203.0.113.7", "=cmd|' /C calc'!A0"}),
            store::AckOutcome::kRecorded);
  // With .999 the export shows whether it cuts or rounds: 10:31:15Z is expected, not 10:31:16Z.
  sql().exec("UPDATE acknowledgments SET acknowledged_at = ? WHERE user_id = ?",
             at("2025-03-05 10:31:15.999+00:00"), jane);
  // Uneven numbers per channel reveal swapped columns: Jane must show 2 emails, 1 Slack message
  // and 0 Rocket.Chat messages, the formula recipient 0, 0 and 1.
  recordNotification(doc, jane, "email");
  recordNotification(doc, jane, "email");
  recordNotification(doc, jane, "slack");
  recordNotification(doc, formula, "rocketchat");
  // Jane downloaded the document itself twice before acknowledging.
  ASSERT_TRUE(stores().fileOpenings.record(doc, jane, {"203.0.113.7", "Firefox"}));
  ASSERT_TRUE(stores().fileOpenings.record(doc, jane, {"203.0.113.7", "Firefox"}));
  // Only the earlier of the two downloads is moved, which fixes "Document First Opened" at 09:01.
  // The other keeps its real, later time and shows up only in the count of 2.
  sql().exec("UPDATE file_openings SET opened_at = ? WHERE user_id = ? AND opened_at = (SELECT min(opened_at) "
             "FROM file_openings)",
             at("2025-03-05 09:01:00+00:00"), jane);
  recordOpening(doc, zoe);
  setOpenings(zoe, {"2025-03-06 08:00:00+00:00"});
  // Archiving comes after the assignment and the opening, so Zoë must stay in the export, marked
  // "yes" under Archived and still "Viewed".
  ASSERT_TRUE(stores().users.archive(zoe));

  const Reply r = b.Get("/admin/documents/" + doc + "/export.csv");
  ASSERT_EQ(r.result_int(), 200);
  // Openings #1, #2 and #6, the acknowledgment #3, the document's openings #4 and #5: every row
  // carries the head it was read with.
  const std::string head = stores().auditChain.head().display();
  // The space after the number is part of the check: without it "#60" would pass as well. The full
  // head text is then expected in every row.
  ASSERT_EQ(head.substr(0, 3), "#6 ");
  // Jane's row must carry the hash of the link she acknowledged. createDocument was given no link
  // here, so this address has to match the one it uses by default.
  const std::string content = store::LinkContentHash("https://example.org/doc.pdf");
  // rfind with position 0 tests for a prefix: it finds the text at the very start or not at all.
  EXPECT_EQ(header(r, "Content-Type").rfind("text/csv; charset=utf-8", 0), 0u);
  // The non-ASCII letter of the slug cannot go into a plain header parameter.
  EXPECT_EQ(header(r, "Content-Disposition"),
            "attachment; filename=\"richtlinie-2025-recipients-" + today() + ".csv\"");
  EXPECT_EQ(header(r, "Cache-Control"), "no-store");
  const std::string& body = r.body();
  // These three checks use the raw bytes, since parseCsv hides what they look at: the byte order
  // mark in front, and CRLF after the header and after the last row.
  EXPECT_EQ(body.rfind(std::string(base::kUtf8ByteOrderMark) + "Name,Email,", 0), 0u);
  EXPECT_NE(body.find("Chain Head At Export,Document First Opened,Document Openings\r\n"), std::string::npos);
  EXPECT_TRUE(body.ends_with("\r\n"));

  // Ordered by name without regard to case; formula cells come back as text.
  const Rows expected = {
      kDocumentHeader,
      {"'=HYPERLINK(\"http://evil\")", "", "", "Not Started", "", "", "0", "", "", "", "0", "0",
       "1", "", "", "", "", head, "", "0"},
      {"Smith, Jane \"JJ\"", "jane@example.org", "", "Acknowledged", "2025-03-05T09:00:00Z",
       "2025-03-05T10:30:00Z", "2", "2025-03-05T10:31:15Z", "203.0.113.7", "'=cmd|' /C calc'!A0",
       "2", "1", "0", content, "#3", "1", "", head, "2025-03-05T09:01:00Z", "2"},
      {"Zoë\nØrsted", "", "yes", "Viewed", "2025-03-06T08:00:00Z", "2025-03-06T08:00:00Z", "1", "",
       "", "", "0", "0", "0", "", "", "", "", head, "", "0"},
  };
  // Names with a comma, quotes or a line break must each come back as one unchanged cell. The
  // leading apostrophe is the only difference allowed, and only on the two formula cells.
  EXPECT_EQ(parseCsv(body), expected);
  EXPECT_TRUE(spoolEmpty());
}

TEST_F(ExportsTest, DocumentCsvStreamsThousandsOfRecipientsAndAnEmptyOneIsAHeader) {
  start();
  Browser b = adminBrowser();
  const std::string doc = createDocument("All hands", "all-hands");
  constexpr int kRecipients = 3000;
  // The rows go straight into the tables within one transaction, which spares thousands of
  // separate commits.
  application->DB().transaction([&](db::Connection& c) {
    for (int i = 0; i < kRecipients; ++i) {
      char name[32];
      // Padding to four digits makes text order equal number order: "user 0999" sorts before "user
      // 1000", where unpadded "user 1000" would come before "user 999". The loop that reads the
      // rows back relies on this.
      std::snprintf(name, sizeof name, "user %04d", i);
      const std::string user = base::NewUUID();
      c.exec("INSERT INTO users (id, name) VALUES (?, ?)", user, std::string(name));
      c.exec("INSERT INTO assignments (id, document_id, user_id) VALUES (?, ?, ?)", base::NewUUID(),
             doc, user);
      // Every third recipient acknowledges, 1000 of the 3000, so the two kinds of row alternate
      // throughout the stream. The comma in the user agent makes quoting necessary in each of
      // those rows.
      if (i % 3 == 0) {
        c.exec(
            "INSERT INTO acknowledgments (id, document_id, user_id, acknowledged_at, ip, "
            "user_agent) "
            "VALUES (?, ?, ?, ?, ?, ?)",
            base::NewUUID(), doc, user, at("2025-01-02 03:04:05+00:00"), "10.0.0.1",
            "agent, with comma");
      }
    }
  });

  const Reply r = b.Get("/admin/documents/" + doc + "/export.csv");
  ASSERT_EQ(r.result_int(), 200);
  const Rows rows = parseCsv(r.body());
  // This has to be an ASSERT, as the loop below indexes the rows by recipient number. The extra
  // row is the header.
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(kRecipients) + 1);
  for (int i = 0; i < kRecipients; ++i) {
    const std::vector<std::string>& row = rows[static_cast<std::size_t>(i) + 1];
    char name[32];
    std::snprintf(name, sizeof name, "user %04d", i);
    // The width is checked before cells 3 and 9 are read, so a short row fails the test instead of
    // being read past its end.
    ASSERT_EQ(row.size(), kDocumentHeader.size()) << i;
    ASSERT_EQ(row[0], name);
    ASSERT_EQ(row[3], i % 3 == 0 ? "Acknowledged" : "Not Started") << name;
    ASSERT_EQ(row[9], i % 3 == 0 ? "agent, with comma" : "") << name;
  }
  EXPECT_TRUE(spoolEmpty());

  // With no recipients the answer must still be a valid file of exactly one row, the header.
  const std::string empty = createDocument("Nobody", "nobody");
  EXPECT_EQ(parseCsv(b.Get("/admin/documents/" + empty + "/export.csv").body()),
            Rows{kDocumentHeader});
}

// Bob has one document for each reason to be listed: a current assignment with an acknowledgment,
// an archived document, and one he was taken off after a message. The fourth belongs to someone
// else and must not appear.
TEST_F(ExportsTest, RecipientCsvCoversEveryDocumentWithAHistory) {
  start();
  Browser b = adminBrowser();
  const std::string bob = createUser("Bob, the Builder");
  const std::string other = createUser("Other");
  const std::string current = createDocument("Code of Conduct", "coc");
  const std::string archived = createDocument("Archived handbook", "handbook");
  const std::string dropped = createDocument("Dropped policy", "dropped");
  const std::string unrelated = createDocument("Unrelated", "unrelated");
  assign(current, bob);
  assign(archived, bob);
  assign(dropped, bob);
  assign(unrelated, other);
  recordOpening(current, bob);
  setOpenings(bob, {"2025-04-01 12:00:00+00:00"});
  // This follows Bob's only opening, so his acknowledgment is expected as chain entry #2.
  acknowledge(current, bob);
  sql().exec("UPDATE acknowledgments SET acknowledged_at = ? WHERE user_id = ?",
             at("2025-04-01 12:05:00+00:00"), bob);
  recordNotification(dropped, bob, "slack");
  // The empty list ends Bob's assignment, so the export must say "no" under Assigned. The Slack
  // message sent before is what keeps the document in his history.
  stores().assignments.replaceActive(dropped, {});  // unassigned after being notified
  ASSERT_TRUE(stores().documents.archive(archived));
  ASSERT_TRUE(stores().users.archive(bob));  // an archived recipient keeps their export

  const Reply r = b.Get("/admin/users/" + bob + "/export.csv");
  ASSERT_EQ(r.result_int(), 200);
  const std::string head = stores().auditChain.head().display();
  // The comma and the space in "Bob, the Builder" together become a single hyphen.
  EXPECT_EQ(header(r, "Content-Disposition"),
            "attachment; filename=\"recipient-Bob-the-Builder-" + today() + ".csv\"");
  // Rows are expected in order of document name, which differs from the order of creation. The
  // last sixteen columns are the same as in the document export.
  const Rows expected = {
      {"Document", "Slug", "Document Archived", "Assigned", "Status", "First Opened", "Last Opened",
       "Openings", "Acknowledged At", "Acknowledgment IP", "Acknowledgment User Agent",
       "Emails Sent", "Slack Messages Sent", "Rocket.Chat Messages Sent", "Acknowledged Content SHA-256",
       "Acknowledgment Chain Entry", "Acknowledged Version", "Earlier Versions Acknowledged",
       "Chain Head At Export", "Document First Opened", "Document Openings"},
      {"Archived handbook", "handbook", "yes", "yes", "Not Started", "", "", "0", "", "", "", "0",
       "0", "0", "", "", "", "", head, "", "0"},
      {"Code of Conduct", "coc", "", "yes", "Acknowledged", "2025-04-01T12:00:00Z",
       "2025-04-01T12:00:00Z", "1", "2025-04-01T12:05:00Z", "127.0.0.1", "test", "0", "0", "0",
       store::LinkContentHash("https://example.org/doc.pdf"), "#2", "1", "", head, "", "0"},
      {"Dropped policy", "dropped", "", "no", "Not Started", "", "", "0", "", "", "", "0", "1",
       "0", "", "", "", "", head, "", "0"},
  };
  EXPECT_EQ(parseCsv(r.body()), expected);
  EXPECT_TRUE(spoolEmpty());
}

// After a new version, each row names the version acknowledged now and the earlier ones.
TEST_F(ExportsTest, CsvNamesTheVersionsEachPersonAcknowledged) {
  start();
  Browser b = adminBrowser();
  const std::string doc = createDocument("Policy", "policy");
  const std::string ann = createUser("Ann"), bob = createUser("Bob");
  assign(doc, ann);
  assign(doc, bob);
  acknowledge(doc, ann);
  acknowledge(doc, bob);
  // There is no WHERE clause, so both acknowledgments of version 1 get the May time.
  sql().exec("UPDATE acknowledgments SET acknowledged_at = ?", at("2025-05-01 08:00:00+00:00"));
  ASSERT_EQ(stores().documents.publishVersion(
                doc, {"Policy", "policy", "https://example.org/v2.pdf", std::nullopt}, "v2"),
            2);
  acknowledge(doc, ann);
  // This also updates the whole table, yet the May times are still expected below. The test
  // therefore depends on publishVersion having moved the acknowledgments of version 1 out of this
  // table.
  sql().exec("UPDATE acknowledgments SET acknowledged_at = ?", at("2025-06-01 08:00:00+00:00"));

  const Rows rows = parseCsv(b.Get("/admin/documents/" + doc + "/export.csv").body());
  ASSERT_EQ(rows.size(), 3u);
  // Counted from the end of the 20 columns, these are 15 and 16.
  const std::size_t version = kDocumentHeader.size() - 5, earlier = kDocumentHeader.size() - 4;
  EXPECT_EQ(rows[1][0], "Ann");
  EXPECT_EQ(rows[1][3], "Acknowledged");
  EXPECT_EQ(rows[1][7], "2025-06-01T08:00:00Z");
  EXPECT_EQ(rows[1][version], "2");
  // An earlier version is written as its number, a colon and the time it was acknowledged.
  EXPECT_EQ(rows[1][earlier], "1: 2025-05-01T08:00:00Z");
  EXPECT_EQ(rows[2][0], "Bob");
  // Bob acknowledged version 1 only, so for version 2 he starts again, and the old acknowledgment
  // shows in the earlier column alone.
  EXPECT_EQ(rows[2][3], "Not Started");
  EXPECT_EQ(rows[2][version], "");
  EXPECT_EQ(rows[2][earlier], "1: 2025-05-01T08:00:00Z");

  // The recipient's history names both versions too.
  const Rows history = parseCsv(b.Get("/admin/users/" + ann + "/export.csv").body());
  ASSERT_EQ(history.size(), 2u);
  // The recipient export has one more column at the front, but the same ones at the end, so
  // counting from the end finds the same two fields.
  EXPECT_EQ(history[1][history[0].size() - 5], "2");
  EXPECT_EQ(history[1][history[0].size() - 4], "1: 2025-05-01T08:00:00Z");
}

TEST_F(ExportsTest, RoutesNeedASignedInAdministratorAndAKnownRecord) {
  start();
  const std::string doc = createDocument("Doc", "doc");
  const std::string user = createUser("User");
  const std::string unknown = base::NewUUID();
  const std::vector<std::string> known = {"/admin/documents/" + doc + "/export.csv",
                                          "/admin/documents/" + doc + "/evidence",
                                          "/admin/users/" + user + "/export.csv"};
  // Besides ids that belong to nothing, the list holds a document id used as a user, a user id
  // used as a document, and text that is no id. All must give the same 404.
  const std::vector<std::string> missing = {
      "/admin/documents/" + unknown + "/export.csv", "/admin/documents/" + unknown + "/evidence",
      "/admin/users/" + unknown + "/export.csv",     "/admin/users/" + doc + "/export.csv",
      "/admin/documents/" + user + "/evidence",      "/admin/documents/not-an-id/export.csv"};

  Browser anonymous = browser();
  for (const std::string& path : known) {
    const Reply r = anonymous.Get(path);
    EXPECT_EQ(r.result_int(), 302) << path;
    EXPECT_EQ(header(r, "Location"), "/admin/login") << path;
  }
  Browser admin = adminBrowser();
  // The same paths that turned the anonymous browser away succeed here, so the redirects above
  // came from the missing sign-in and not from a wrong path.
  for (const std::string& path : known) EXPECT_EQ(admin.Get(path).result_int(), 200) << path;
  for (const std::string& path : missing) EXPECT_EQ(admin.Get(path).result_int(), 404) << path;
  EXPECT_TRUE(spoolEmpty());
}

TEST_F(ExportsTest, EvidencePageIsAPlainEscapedSheetLinkedFromTheStatusPage) {
  start();
  Browser b = adminBrowser();
  // The name carries markup and an ampersand and the link has an ampersand in its query, so both
  // the text and the address show whether they were escaped.
  const std::string doc =
      createDocument("<b>Rules</b> & more", "rules", "https://example.org/rules?a=1&b=2");
  const std::string mallory = createUser("<script>alert(1)</script>", "m@example.org");
  const std::string ann = createUser("Ann");
  assign(doc, mallory);
  assign(doc, ann);
  recordOpening(doc, mallory);
  // Ann acknowledges without a recorded opening and Mallory only opens. The sheet must therefore
  // count 2 assigned, 1 acknowledged, 1 viewed and 0 not started.
  acknowledge(doc, ann);
  ASSERT_TRUE(stores().documents.archive(doc));  // the record outlives the document

  const Reply r = b.Get("/admin/documents/" + doc + "/evidence");
  ASSERT_EQ(r.result_int(), 200);
  const std::string& page = r.body();
  // Each name is checked twice: the raw markup must be absent and the escaped form present.
  // Absence alone would also hold for a page that left the name out.
  EXPECT_EQ(page.find("<script>alert"), std::string::npos);
  EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_EQ(page.find("<b>Rules"), std::string::npos);
  EXPECT_NE(page.find("&lt;b&gt;Rules&lt;/b&gt; &amp; more"), std::string::npos);
  EXPECT_NE(page.find("https://example.org/rules?a=1&amp;b=2"), std::string::npos);
  EXPECT_NE(page.find("/assets/css/evidence.css"), std::string::npos);
  EXPECT_EQ(page.find("nav-links"), std::string::npos) << "no navigation on a printed record";
  EXPECT_EQ(page.find("app.css"), std::string::npos);
  EXPECT_NE(page.find("<span class=\"count\">2</span> Assigned"), std::string::npos);
  EXPECT_NE(page.find("<span class=\"count\">1</span> Acknowledged"), std::string::npos);
  EXPECT_NE(page.find("<span class=\"count\">1</span> Viewed"), std::string::npos);
  EXPECT_NE(page.find("<span class=\"count\">0</span> Not Started"), std::string::npos);

  // The document is archived by now, so this also requires the status page to keep working and to
  // link both exports.
  const std::string status = b.Get("/admin/documents/" + doc + "/status").body();
  EXPECT_NE(status.find("href=\"/admin/documents/" + doc + "/evidence\""), std::string::npos);
  EXPECT_NE(status.find("href=\"/admin/documents/" + doc + "/export.csv\""), std::string::npos);
}

// The file each version was stays downloadable, from the status page's earlier versions, as a
// download whatever its type; anything else under the route is a 404.
TEST_F(ExportsTest, EveryUploadedVersionsFileStaysDownloadable) {
  start();
  Browser admin = adminBrowser();
  Reply r = admin.PostMultipart("/admin/documents",
                                {{"type", "upload"}, {"friendly_name", "Manual"}, {"link_slug", "manual"}},
                                {{"upload", "manual.html", "<p>first</p>", "text/html"}});
  ASSERT_EQ(r.result_int(), 302);
  const std::string doc = stores().documents.findActiveBySlug("manual").value().ID;
  // Sending new_version along with a file makes this edit publish version 2, which the check on
  // Version below confirms. Version 1 must keep its own file.
  r = admin.PostMultipart("/admin/documents/" + doc,
                          {{"friendly_name", "Manual"}, {"link_slug", "manual"}, {"new_version", "on"}},
                          {{"upload", "manual-2.pdf", "second"}});
  ASSERT_EQ(r.result_int(), 302);
  ASSERT_EQ(stores().documents.findActive(doc)->Version, 2);

  const std::string base = "/admin/documents/" + doc + "/versions/";
  EXPECT_NE(admin.Get("/admin/documents/" + doc + "/status").body().find("href=\"" + base + "1/file\""),
            std::string::npos);
  r = admin.Get(base + "1/file");
  ASSERT_EQ(r.result_int(), 200);
  EXPECT_EQ(r.body(), "<p>first</p>");
  // The file was uploaded as text/html. Sent as a generic binary attachment, it is saved by the
  // browser and not rendered as a page of this site.
  EXPECT_EQ(header(r, "Content-Type"), "application/octet-stream");
  // The version number goes in front of the uploaded file's name, so downloads of several versions
  // can be told apart.
  EXPECT_EQ(header(r, "Content-Disposition"), "attachment; filename=\"v1-manual.html\"");
  r = admin.Get(base + "2/file");
  EXPECT_EQ(r.body(), "second");
  EXPECT_EQ(header(r, "Content-Disposition"), "attachment; filename=\"v2-manual-2.pdf\"");
  // An archived document keeps its record, files included.
  ASSERT_TRUE(stores().documents.archive(doc));
  EXPECT_EQ(admin.Get(base + "1/file").body(), "<p>first</p>");

  // In turn: a version after the newest, numbers below the first, a number with trailing text, no
  // number at all, and one too large for 64 bits. "1x" must not be read as 1, and the last must
  // not wrap round to a valid version.
  for (const std::string version : {"3", "0", "-1", "1x", "x", "99999999999999999999"}) {
    EXPECT_EQ(admin.Get(base + version + "/file").result_int(), 404) << version;
  }
  // A linked document has a version 1 but no uploaded file, so there is nothing to download.
  const std::string link = createDocument("Link", "link");
  EXPECT_EQ(admin.Get("/admin/documents/" + link + "/versions/1/file").result_int(), 404);
  const Reply anonymous = browser().Get(base + "1/file");
  EXPECT_EQ(anonymous.result_int(), 302);
  EXPECT_EQ(header(anonymous, "Location"), "/admin/login");
}

}  // namespace
}  // namespace veridy::server
