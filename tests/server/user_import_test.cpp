// Importing recipients from a CSV file over HTTP: upload and preview write nothing, the confirm
// writes in one step, the file waits only for its own session, and export then import changes
// nothing.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>

#include "support/browser.h"

namespace veridy::server {
namespace {

using testing::Browser;
using testing::flashText;
using testing::header;
using testing::Reply;
using testing::ServerTest;

bool contains(const std::string& haystack, std::string_view needle) {
  return haystack.find(needle) != std::string::npos;
}

// Each search resumes one character after the last match began, so overlapping matches count as
// well: "aa" in "aaa" gives 2. The needle must not be empty, or it would match at each position.
std::size_t occurrences(const std::string& haystack, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1))
    ++n;
  return n;
}

class UserImportTest : public ServerTest {
 protected:
  // Starts the server with extra configuration and signs in a new administrator. SetUp calls it
  // with none; a test that needs other settings or an empty database calls stop() first and then
  // this again, which replaces the browser together with its session.
  void startWith(const std::string& yaml = "") {
    start(yaml);
    admin = std::make_unique<Browser>(adminBrowser());
    admin->Get("/admin/users");  // holds a CSRF token from here on
  }
  void SetUp() override { startWith(); }

  // Returns the raw reply and checks nothing, so the same helper serves uploads that are accepted
  // and uploads that are refused. The browser is a parameter because some tests upload from a
  // second session.
  Reply upload(Browser& b, const std::string& content, const std::string& name = "people.csv") {
    return b.PostMultipart("/admin/users/import", {}, {{"file", name, content, "text/csv"}});
  }

  // Uploads and returns the preview's address.
  std::string uploaded(const std::string& content) {
    // These checks are EXPECT and not ASSERT because gtest's ASSERT macros return without a value,
    // which a function returning a string cannot do. After a failure the caller therefore goes on
    // with whatever address came back.
    const Reply r = upload(*admin, content);
    EXPECT_EQ(r.result_int(), 302) << r.body();
    const std::string location = header(r, "Location");
    // regex_match covers the whole string, so a query or a trailing path after the 32 hex digits
    // fails. Callers rely on that when they append "/confirm", "/cancel" or "?page=3" to the
    // result.
    EXPECT_TRUE(std::regex_match(location, std::regex("/admin/users/import/[0-9a-f]{32}")))
        << location;
    return location;
  }

  std::string exported() {
    const Reply r = admin->Get("/admin/users/export.csv");
    EXPECT_EQ(r.result_int(), 200);
    EXPECT_EQ(header(r, "Content-Type"), "text/csv; charset=utf-8; header=present");
    return r.body();
  }

  std::size_t pendingFiles() const {
    const std::filesystem::path imports = dir.file("data") + "/tmp/imports";
    // The directory may not exist before a file has been kept, and directory_iterator would throw
    // on it, so a missing directory counts as no files.
    if (!std::filesystem::exists(imports)) return 0;
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(imports)) ++n;
    return n;
  }

  std::int64_t userCount() { return sql().scalar("SELECT count(*) FROM users"); }
  // An aggregate without GROUP BY yields one row, so value() has a row to return. The latest time
  // over the whole table is enough to show that no user was rewritten, as a rewrite would raise
  // it.
  std::string lastChange() {
    return sql()
        .first("SELECT max(updated_at) FROM users", [](const db::Row& r) { return r.text(0); })
        .value();
  }

  // A pointer so that startWith can put a new session in its place after a restart.
  std::unique_ptr<Browser> admin;
};

TEST_F(UserImportTest, PreviewWritesNothingAndConfirmWritesTheValidRows) {
  createUser("Ann", "ann@example.org");
  const std::string preview = uploaded(
      "name;email;groups\n"
      "Ann Lee;ANN@example.org;Sales\n"
      "Bob;bob@example.org;\"Sales, Ops\"\n"
      "Cy;not an address;\n");

  const std::string page = admin->Get(preview).body();
  EXPECT_TRUE(contains(page, "id=\"count-new\">1<")) << page;
  EXPECT_TRUE(contains(page, "id=\"count-update\">1<"));
  EXPECT_TRUE(contains(page, "id=\"count-error\">1<"));
  EXPECT_TRUE(contains(page, "Line 4 (Cy): Email address is not valid"));
  // Each changed value, old then new; Ann's address in other letter case keeps its spelling.
  EXPECT_TRUE(contains(page, "name:</span> Ann &rarr; Ann Lee")) << page;
  EXPECT_FALSE(contains(page, "email:</span>"));
  EXPECT_TRUE(contains(page, "groups:</span> \u2014 &rarr; Sales"));
  EXPECT_EQ(userCount(), 1);
  EXPECT_EQ(pendingFiles(), 1U);

  const Reply confirmed = admin->Post(preview + "/confirm");
  EXPECT_EQ(confirmed.result_int(), 302);
  EXPECT_EQ(header(confirmed, "Location"), "/admin/users");
  EXPECT_EQ(flashText(admin->Get("/admin/users").body(), "success"),
            "Import finished: 1 created, 1 updated, 0 unchanged, 1 row with errors skipped");
  EXPECT_EQ(sql().scalar("SELECT count(*) FROM users WHERE name IN ('Ann Lee', 'Bob')"), 2);
  // Three memberships: Ann in Sales, Bob in Sales and in Ops. Cy's row was skipped and adds none.
  EXPECT_EQ(sql().scalar("SELECT count(*) FROM user_groups"), 3);
  EXPECT_EQ(pendingFiles(), 0U);

  // A second confirm (a double click) finds nothing waiting and writes nothing.
  const Reply again = admin->Post(preview + "/confirm");
  // The redirect is the same as after a successful confirm, so the flash message is what tells the
  // two apart.
  EXPECT_EQ(header(again, "Location"), "/admin/users");
  EXPECT_TRUE(contains(flashText(admin->Get("/admin/users").body(), "error"), "no longer waiting"));
  EXPECT_EQ(userCount(), 2);
}

TEST_F(UserImportTest, LongPreviewsArePagedAndFiltered) {
  std::string file = "name,email\n";
  // With the nameless row added below, the file has 251 rows. At 100 to a page that makes three
  // pages of 100, 100 and 51.
  for (int i = 0; i < 250; ++i)
    file += "Person " + std::to_string(i) + ",p" + std::to_string(i) + "@example.org\n";
  file += ",nobody@example.org\n";
  const std::string preview = uploaded(file);

  const std::string first = admin->Get(preview).body();
  EXPECT_TRUE(contains(first, "Page 1 of 3"));
  // A row shows one badge, so counting badges counts rows. The space ending the needle keeps out
  // classes that merely begin with "badge", such as a "badge-" variant.
  EXPECT_EQ(occurrences(first, "class=\"badge "), 100U);
  const std::string last = admin->Get(preview + "?page=3").body();
  EXPECT_EQ(occurrences(last, "class=\"badge "), 51U);
  const std::string errors = admin->Get(preview + "?status=error").body();
  EXPECT_EQ(occurrences(errors, "class=\"badge "), 1U);
  EXPECT_TRUE(contains(errors, "Name is required"));
  // A filtered list that fits one page shows no page count.
  EXPECT_FALSE(contains(errors, "Page 1 of"));
}

// An HR export: its other columns are listed as ignored, and its department column, chosen
// on the preview, puts each person in a group (created when missing) in the confirm's one
// step. The choice travels with the confirm and is checked against the file again.
TEST_F(UserImportTest, AnHrExportsDepartmentBecomesGroups) {
  const std::string ann = createUser("Ann", "ann@example.org");
  // Ann starts in Sales so that her row changes nothing even once the department column is mapped;
  // the final count of 1 unchanged depends on it.
  stores().groups.setUserGroups(ann, {"Sales"});
  const std::string preview = uploaded(
      "Employee Number,name,email,Department\n"
      "17,Ann,ann@example.org,Sales\n"
      "18,Bob,bob@example.org,Field Service\n"
      "19,Cy,cy@example.org,field service\n");
  std::string page = admin->Get(preview).body();
  EXPECT_TRUE(contains(page, "<p id=\"ignored-columns\">Employee Number, Department</p>")) << page;
  // The department is offered first; nothing is mapped until it is chosen.
  EXPECT_LT(page.find("<option value=\"3\">Department"), page.find("<option value=\"0\">Employee Number"));
  // The confirm form carries the choice in its "group" field, which stays empty until a column is
  // picked.
  EXPECT_TRUE(contains(page, "name=\"group\" value=\"\""));
  EXPECT_FALSE(contains(page, "id=\"group-plan\""));

  // Columns are numbered from 0 in file order: Employee Number 0, name 1, email 2, Department 3.
  page = admin->Get(preview + "?group=3").body();
  EXPECT_TRUE(contains(page, "<option value=\"3\" selected>Department")) << page;
  EXPECT_TRUE(contains(page, "1 group to create"));
  // "Field Service" and "field service" differ in case alone and become one group, spelled as in
  // its first row, with Bob and Cy as its two members.
  EXPECT_TRUE(contains(page, "<strong>Field Service</strong>: new group, 2 members"));
  EXPECT_TRUE(contains(page, "<strong>Sales</strong>: 0 new members"));
  EXPECT_TRUE(contains(page, "name=\"group\" value=\"3\""));
  // The filters and pages keep the choice.
  EXPECT_TRUE(contains(page, preview + "?status=new&amp;group=3"));
  // The plan is display only: Sales, made during the set-up, is still the one group in the
  // database.
  EXPECT_EQ(sql().scalar("SELECT count(*) FROM groups"), 1);

  // A column that is not an ignored one is refused, and the file keeps waiting.
  for (const char* forged : {"1", "7", "x"}) {
    // Each value fails for its own reason: 1 is the name column, which the import already uses, 7
    // lies past the four columns, and x is not a number. The reply leads back to the preview,
    // where the message appears and the choice can be made again.
    const Reply r = admin->Post(preview + "/confirm", {{"group", forged}});
    EXPECT_EQ(header(r, "Location"), preview) << forged;
    EXPECT_TRUE(contains(flashText(admin->Get(preview).body(), "error"), "The column chosen for groups"))
        << forged;
  }
  EXPECT_EQ(userCount(), 1);

  admin->Post(preview + "/confirm", {{"group", "3"}});
  EXPECT_EQ(flashText(admin->Get("/admin/users").body(), "success"),
            "Import finished: 2 created, 0 updated, 1 unchanged");
  EXPECT_EQ(sql().scalar("SELECT count(*) FROM user_groups ug JOIN groups g ON g.id = ug.group_id "
                         "WHERE g.name = 'Field Service'"),
            2);
  EXPECT_EQ(stores().groups.namesOf(ann), (std::vector<std::string>{"Sales"}));
}

// The file waits for the session that uploaded it, and a cancel removes it.
TEST_F(UserImportTest, OnlyTheUploadingSessionCanConfirmAndCancelRemovesTheFile) {
  const std::string preview = uploaded("name,email\nAnn,ann@example.org\n");
  // A second session of an administrator, which shows that the file is tied to the session and not
  // to the right to import.
  Browser other = adminBrowser();
  other.Get("/admin/users");
  EXPECT_EQ(header(other.Get(preview), "Location"), "/admin/users/import");
  // The replies are left unread; what counts is the state afterwards, with no user written by the
  // confirm and the file not removed by the cancel.
  other.Post(preview + "/confirm");
  other.Post(preview + "/cancel");
  EXPECT_EQ(userCount(), 0);
  EXPECT_EQ(pendingFiles(), 1U);

  // Even the owning session is refused without the CSRF token. An accepted confirm answers 302, so
  // any other status shows that the request did not get through.
  EXPECT_NE(admin->Post(preview + "/confirm", {}, {}, /*addCsrf=*/false).result_int(), 302);
  EXPECT_EQ(userCount(), 0);

  EXPECT_EQ(header(admin->Post(preview + "/cancel"), "Location"), "/admin/users");
  EXPECT_EQ(pendingFiles(), 0U);
  EXPECT_EQ(header(admin->Get(preview), "Location"), "/admin/users/import");
  EXPECT_EQ(userCount(), 0);
}

// A file left waiting (the administrator walked away) expires, and the next upload sweeps it.
TEST_F(UserImportTest, WaitingFilesExpireAndAreSwept) {
  const std::string stale = uploaded("name,email\nAnn,ann@example.org\n");
  const std::filesystem::path imports = dir.file("data") + "/tmp/imports";
  // Backdating the modification time ages the file without waiting. The time point must come from
  // file_time_type's own clock, since last_write_time does not take one from system_clock.
  const auto thirteenHoursAgo =
      std::filesystem::file_time_type::clock::now() - std::chrono::hours(13);
  for (const auto& entry : std::filesystem::directory_iterator(imports)) {
    std::filesystem::last_write_time(entry.path(), thirteenHoursAgo);
  }
  Browser other = adminBrowser();
  other.Get("/admin/users");
  // The upload comes from another session, so the sweep has to cover files that session does not
  // own.
  EXPECT_EQ(upload(other, "name,email\nBob,bob@example.org\n").result_int(), 302);
  // The one file left is Bob's; had the old one stayed, there would be two.
  EXPECT_EQ(pendingFiles(), 1U) << "the expired file was not swept";
  EXPECT_EQ(header(admin->Get(stale), "Location"), "/admin/users/import");
  admin->Post(stale + "/confirm");
  EXPECT_EQ(userCount(), 0);
}

TEST_F(UserImportTest, BadFilesAreRefusedWithNothingWrittenOrKept) {
  // The limit is set at start, so the server is restarted with one small enough for a
  // 5000-character name to exceed.
  stop();
  startWith("max_upload_size: 4096\n");
  // The duplicates differ only in case, as addresses are compared without regard to it. The
  // missing column is expected as &quot;email&quot; because the message is read from escaped HTML.
  const struct {
    const char* name;
    std::string content;
    std::string says;
  } cases[] = {
      {"over the upload limit", "name,email\n" + std::string(5000, 'x') + ",a@example.org\n",
       "exceeds the maximum allowed size of 4096 bytes"},
      {"Latin-1", "name,email\nRen\xE9,r@example.org\n", "Line 2 is not valid UTF-8 text"},
      {"duplicates", "name,email\nA,a@example.org\nB,A@example.org\n",
       "Lines 2 and 3 have the same email address"},
      {"no email column", "name\nA\n", "has no &quot;email&quot; column"},
  };
  for (const auto& c : cases) {
    const Reply r = upload(*admin, c.content);
    // A refused upload shows the form again with 200, while an accepted one redirects with 302 to
    // its preview.
    EXPECT_EQ(r.result_int(), 200) << c.name;
    EXPECT_TRUE(contains(r.body(), c.says)) << c.name << ": " << r.body();
    EXPECT_TRUE(contains(r.body(), "the file was not imported, nothing was changed")) << c.name;
  }
  EXPECT_EQ(userCount(), 0);
  // is_empty fails on any entry, so this rules out a leftover part file and a kept import alike.
  EXPECT_TRUE(std::filesystem::is_empty(dir.file("data") + "/tmp"))
      << "an upload's file outlived its request";
}

// Export, then import into a fresh database, then export again: the same bytes. Importing the
// export back into its own database changes nothing, down to updated_at.
TEST_F(UserImportTest, ExportThenImportChangesNothing) {
  // Seven people whose fields are hard to carry through CSV: leading =, +, - and @, which the
  // export must neutralise, values that already begin with a quote mark and must keep it, a comma
  // with double quotes, and non-ASCII text. "-dash" has neither address nor handle, so its row
  // must be recognised without them.
  const struct {
    std::string name;
    std::optional<std::string> email, slack;
    std::vector<std::string> groups;
  } people[] = {
      {"=SUM(A1)", "formula@example.org", "=cmd", {"=Finance", "Sales"}},
      {"+49 Team", "Plus <plus@example.org>", std::nullopt, {"+Ops"}},
      {"-dash", std::nullopt, std::nullopt, {}},
      {"@at", "at@example.org", std::nullopt, {"@here"}},
      {"'=quoted", "q@example.org", "'lead", {}},
      {"Smith, Jane \"JJ\"", "jane@example.org", "jane", {"Sales"}},
      {"Zoë 山田", "zoe@example.org", std::nullopt, {"Straße"}},
  };
  for (const auto& p : people) {
    const std::string id = createUser(p.name, p.email, p.slack);
    if (!p.groups.empty()) stores().groups.setUserGroups(id, p.groups);
  }
  // The value is built from the user's id, which a fresh database need not repeat, so the second
  // export can match only if the name was read from the file.
  sql().exec(
      "UPDATE users SET rocket_chat_username = 'rc.' || substr(id, 1, 4) WHERE email = "
      "'jane@example.org'");
  const std::string first = exported();
  ASSERT_TRUE(
      first.starts_with("\xEF\xBB\xBFname,email,slack_handle,rocketchat_username,groups\r\n"))
      << first;
  EXPECT_TRUE(contains(first, "'=SUM(A1)")) << "formulas are neutralised on export";

  // Taken after the direct UPDATE above, so that later changes are the import's alone.
  const std::string before = lastChange();
  const std::string preview = uploaded(first);
  const std::string page = admin->Get(preview).body();
  EXPECT_TRUE(contains(page, "id=\"count-unchanged\">7<")) << page;
  EXPECT_TRUE(contains(page, "id=\"count-new\">0<"));
  EXPECT_TRUE(contains(page, "id=\"count-update\">0<"));
  EXPECT_FALSE(contains(page, "Confirm Import")) << "nothing to write, nothing to confirm";
  admin->Post(preview + "/cancel");
  EXPECT_EQ(lastChange(), before);

  // The order matters: the server must let go of its data before the directory and the database
  // are removed, and startWith then builds both anew.
  stop();
  std::filesystem::remove_all(dir.file("data"));
  postgres.reset();  // and the database, in the PostgreSQL run
  startWith();
  admin->Post(uploaded(first) + "/confirm");
  EXPECT_EQ(flashText(admin->Get("/admin/users").body(), "success"),
            "Import finished: 7 created, 0 updated, 0 unchanged");
  // Comparing bytes also pins the order of rows and of groups, which must not depend on how the
  // users came into the database.
  EXPECT_EQ(exported(), first);
}

}  // namespace
}  // namespace veridy::server
