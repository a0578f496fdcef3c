// Recipient management over HTTP: list, create, edit, archive, restore and purge.

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>

#include "base/timefmt.h"
#include "base/uuid.h"
#include "support/browser.h"

namespace veridy::server {
namespace {

using testing::Browser;
using testing::header;
using testing::Reply;
using testing::ServerTest;
using OptText = std::optional<std::string>;

// Drives the admin user pages through one browser and checks each action from several sides: the
// HTTP reply, the rows left in the database, and the page rendered afterwards. StoredUser is a
// snapshot of a users row read by plain SQL, so a wrong write shows even if the pages look right.
// Fixture helpers prepare users, documents and history, and the tests then post to the routes
// under test. Rendering a page uses up the pending flash messages, so a test must read its message
// from the first page it loads after the post. The race tests stage a database trigger to change
// or block a write halfway through.
struct StoredUser {
  std::string name;
  OptText email = std::nullopt;
  OptText slack = std::nullopt;
  OptText rocket = std::nullopt;
  bool archived = false;
  // Compares all five fields, so a test that expects one change also catches an unwanted change
  // elsewhere. An empty optional differs from an empty string, which is how the tests tell NULL
  // from "".
  bool operator==(const StoredUser&) const = default;
};

// gtest prints a row with this when a comparison fails. Text is quoted and NULL is not, so a
// stored "null" or "" cannot be mistaken for a missing value.
std::ostream& operator<<(std::ostream& os, const StoredUser& u) {
  const auto show = [](const OptText& v) { return v ? "\"" + *v + "\"" : std::string("null"); };
  return os << "{" << u.name << ", " << show(u.email) << ", " << show(u.slack) << ", "
            << show(u.rocket) << (u.archived ? ", archived}" : "}");
}

bool contains(const std::string& haystack, std::string_view needle) {
  return haystack.find(needle) != std::string::npos;
}

class AdminUsersTest : public ServerTest {
 protected:
  // The tests post without passing a token themselves, so the GET has to come before the first
  // post.
  void SetUp() override {
    start();
    admin = std::make_unique<Browser>(adminBrowser());
    admin->Get("/admin/users");  // holds a CSRF token from here on
  }

  // A fresh slug each, so names may repeat.
  std::string addDocument(const std::string& name) {
    return createDocument(name, base::NewUUID(), "https://example.org");
  }

  // One row in each table that refers to a user.
  void addHistory(const std::string& doc, const std::string& user, bool acknowledged) {
    // Called once for a user, this makes historyRows() return 4 with an acknowledgment and 3
    // without; the tests rely on both numbers.
    assign(doc, user);
    recordOpening(doc, user);
    recordNotification(doc, user, "email");
    if (acknowledged) acknowledge(doc, user);
  }

  // Goes to the store directly, for tests where archiving is setup and not the subject. A failed
  // ASSERT leaves this helper but not the calling test.
  void archiveUser(const std::string& id) { ASSERT_TRUE(stores().users.archive(id)); }

  // Sums over the same four tables that addHistory() fills. A new table that refers to users
  // belongs in both, and the expected counts of 3 and 4 then change.
  std::int64_t historyRows(const std::string& user) {
    std::int64_t n = 0;
    for (const char* table : {"assignments", "access_logs", "acknowledgments", "notification_logs"}) {
      // A placeholder can bind a value but not a table name, so the name is joined in from the
      // fixed list above while the user id stays bound.
      n += sql().scalar(std::string("SELECT count(*) FROM ") + table + " WHERE user_id = ?", user);
    }
    return n;
  }

  // Finds archived users too, since the query does not filter on deleted_at; a set deleted_at is
  // what counts as archived. The indexes in the lambda follow the column order of the SELECT, so
  // change both together. No row gives nullopt, which is how the purge test sees that a user is
  // gone.
  std::optional<StoredUser> stored(const std::string& id) {
    return sql().find(
        "SELECT name, email, slack_handle, rocket_chat_username, deleted_at IS NOT NULL FROM users "
        "WHERE id = ?",
        [](const db::Row& r) {
          return StoredUser{r.text(0), r.optText(1), r.optText(2), r.optText(3), r.boolean(4)};
        },
        id);
  }

  // Matches the name exactly as stored: had " Ann Lee " been saved untrimmed, looking up "Ann Lee"
  // would give nullopt and the comparison would fail.
  std::optional<StoredUser> storedByName(const std::string& name) {
    auto id = sql().find("SELECT id FROM users WHERE name = ?", [](const db::Row& r) { return r.text(0); }, name);
    if (!id) return std::nullopt;
    return stored(*id);
  }

  // Counts archived users as well, so a refused create cannot hide behind a row that the list does
  // not show.
  std::int64_t userCount() { return sql().scalar("SELECT count(*) FROM users"); }

  // The page shown next: any rendered page shows and uses up the pending flash messages.
  std::string nextPage() { return admin->Get("/admin/users").body(); }

  static void expectRedirect(const Reply& r, const std::string& location) {
    EXPECT_EQ(r.result_int(), 302) << r.body();
    EXPECT_EQ(header(r, "Location"), location);
  }

  // The users-list table line that shows `name`.
  static std::string rowOf(const std::string& page, const std::string& name) {
    // The angle brackets tie the match to a whole text node, so "user 15" does not find "user
    // 150". The name is compared with raw HTML, so one with escaped characters must be passed in
    // escaped form.
    const auto at = page.find(">" + name + "<");
    if (at == std::string::npos) return "";
    // Searching backwards from the name finds the opening tag of its own row, so the checks on the
    // result cannot be met by a neighbouring row. The closing tag is left out.
    const auto begin = page.rfind("<tr", at);
    const auto end = page.find("</tr>", at);
    return page.substr(begin, end - begin);
  }

  std::unique_ptr<Browser> admin;
};

// Values are trimmed first, then one leading "@" is dropped from the Slack handle, and what is
// empty after that becomes NULL. So " @ann " is stored as "ann", "@@ada" as "@ada", and " @ " as
// NULL. An address with a display name is kept whole, and a domain without a dot is accepted.
TEST_F(AdminUsersTest, CreateStoresTrimmedValuesAndNullsForEmptyFields) {
  const struct {
    std::string name, email, slack, rocket;
    StoredUser want;
  } cases[] = {
      // The form asks for the Slack handle without its "@"; one typed anyway is dropped.
      {"  Ann Lee  ", " ann@example.org ", " @ann ", " ann.rc ",
       {"Ann Lee", "ann@example.org", "ann", "ann.rc"}},
      {"Ada", "", "@@ada", "", {"Ada", std::nullopt, "@ada", std::nullopt}},
      {"Eve", "", " @ ", "", {"Eve", std::nullopt, std::nullopt, std::nullopt}},
      {"Bob", "   ", "", "  ", {"Bob", std::nullopt, std::nullopt, std::nullopt}},
      {"Cleo", "Cleo Day <cleo@example.org>", "cleo", "", {"Cleo", "Cleo Day <cleo@example.org>", "cleo", std::nullopt}},
      {"Dan", "dan@localhost", "", "dan", {"Dan", "dan@localhost", std::nullopt, "dan"}},
  };
  for (const auto& c : cases) {
    const Reply r = admin->Post("/admin/users", {{"name", c.name},
                                                 {"email", c.email},
                                                 {"slack_handle", c.slack},
                                                 {"rocketchat_username", c.rocket}});
    expectRedirect(r, "/admin/users");
    EXPECT_EQ(storedByName(c.want.name), c.want) << c.name;
    // Loading the page uses up the message, so each round proves its own "User created" and not
    // one left from the round before.
    EXPECT_TRUE(contains(nextPage(), "User created")) << c.name;
  }
}

TEST_F(AdminUsersTest, CreateRefusesBadInputAndStoresNothing) {
  // The name of 256 characters is one past the limit, and the long address has 256 + 12 = 268. Two
  // addresses in one field are refused, although a single one with a display name is accepted on
  // create.
  const struct {
    std::string name, email, message;
  } cases[] = {
      {"", "ann@example.org", "Name is required"},
      {" \t ", "ann@example.org", "Name is required"},
      {"Ann", "not an address", "Email address is not valid"},
      {"Ann", "ann@example.org, bob@example.org", "Email address is not valid"},
      {std::string(256, 'A'), "ann@example.org", "Name can have at most 255 characters"},
      {"Ann\r\nBob", "ann@example.org",
       "Name cannot contain control characters such as line breaks"},
      {"Ann", std::string(256, 'a') + "@example.org",
       "Email address can have at most 255 characters"},
  };
  for (const auto& c : cases) {
    // The handle has a leading "@", which a successful create would drop, and angle brackets,
    // which HTML must escape. Seeing both again on the form shows that the raw input was kept, not
    // the cleaned value.
    const Reply r = admin->Post("/admin/users", {{"name", c.name}, {"email", c.email}, {"slack_handle", "@ann <x>"}});
    expectRedirect(r, "/admin/users/new");
    // Fetched once and kept, because this visit uses up both the message and the typed values; the
    // later visit in this loop expects an empty form.
    const std::string page = admin->Get("/admin/users/new").body();
    EXPECT_TRUE(contains(page, c.message)) << c.name << " / " << c.email;
    // What was typed comes back as typed (escaped), so only the wrong field needs retyping.
    EXPECT_TRUE(contains(page, "value=\"" + c.email + "\"")) << c.email;
    EXPECT_TRUE(contains(page, "value=\"@ann &lt;x&gt;\"")) << c.name;
    EXPECT_EQ(userCount(), 0);
    // Once shown, the typed values are gone: a fresh visit starts empty.
    EXPECT_FALSE(contains(admin->Get("/admin/users/new").body(), "value=\"@ann")) << c.name;
  }
}

// Zoe has three assignments but one pending: "Handbook" is acknowledged and "Old policy" is
// archived, which leaves "Policy". Adam has a name and no assignments, which covers the zero badge
// and the placeholder for empty cells.
TEST_F(AdminUsersTest, ListShowsPendingCountsStylesAndOrder) {
  const std::string busy = createUser("Zoe", "zoe@example.org", "zoe");
  createUser("adam");
  archiveUser(createUser("Gone"));
  const std::string done = addDocument("Handbook");
  const std::string open = addDocument("Policy");
  const std::string old = addDocument("Old policy");
  assign(done, busy);
  acknowledge(done, busy);
  assign(open, busy);
  assign(old, busy);
  ASSERT_TRUE(stores().documents.archive(old));

  const std::string page = admin->Get("/admin/users").body();
  const std::string zoe = rowOf(page, "Zoe");
  EXPECT_TRUE(contains(zoe, "<tr class=\"user-row-pending\">")) << zoe;
  EXPECT_TRUE(contains(zoe, "badge badge-warning\">1 pending<")) << zoe;
  EXPECT_TRUE(contains(zoe, ">zoe@example.org<")) << zoe;
  EXPECT_TRUE(contains(zoe, "/admin/users/" + busy + "/edit")) << zoe;
  EXPECT_TRUE(contains(zoe, "action=\"/admin/users/" + busy + "/archive\"")) << zoe;
  EXPECT_TRUE(contains(zoe, base::FormatShortDate(base::Now()))) << zoe;

  const std::string adam = rowOf(page, "adam");
  EXPECT_TRUE(contains(adam, "<tr class=\"user-row-ok\">")) << adam;
  EXPECT_TRUE(contains(adam, "badge badge-success\">0 pending<")) << adam;
  EXPECT_TRUE(contains(adam, "<td>\u2014</td>")) << adam;
  // The closing quote matters: it matches the end of the class name user-row-pending, while the
  // visible text "0 pending" is followed by "<" and does not match.
  EXPECT_FALSE(contains(adam, "pending\"")) << adam;

  // Plain text order: capitals sort before lower case.
  EXPECT_LT(page.find(">Zoe<"), page.find(">adam<"));
  EXPECT_FALSE(contains(page, ">Gone<"));
  EXPECT_FALSE(contains(page, "No users yet."));
  // No longer than a page: no search, no total, no pages.
  EXPECT_FALSE(contains(page, "role=\"search\""));
  EXPECT_FALSE(contains(page, "Page 1 of"));
}

// Moves on by one character after a match, so overlapping matches would count separately: "aa"
// occurs twice in "aaa". The row prefix searched for here cannot overlap itself.
std::size_t occurrences(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Pages hold 100 rows, so 251 users fill three. Capitals sort first, which puts Zed at the top of
// page 1 followed by user 000 to 098; page 2 then runs from user 099 to 198 and holds user 150.
// The search for "@example.org" leaves Zed out, so its page 2 runs from user 100 to 199 and still
// holds user 150.
TEST_F(AdminUsersTest, LongListIsPagedSearchableAndKeepsItsPlace) {
  // 250 users "user 000" to "user 249" and one who stands out, written in one transaction.
  application->DB().transaction([&](db::Connection& c) {
    for (int i = 0; i < 250; ++i) {
      char name[16];
      // Padding to three digits makes text order equal to number order, which the page positions
      // depend on. The longest result takes 8 characters and the terminator.
      std::snprintf(name, sizeof name, "user %03d", i);
      c.exec("INSERT INTO users (id, name, email) VALUES (?, ?, ?)", base::NewUUID(), name,
             std::string(name + 5) + "@example.org");
    }
  });
  const std::string zed = createUser("Zed 100% Sure", "zed@corp.example");
  const std::string doc = addDocument("Handbook");
  // The ids are random, so the one for user 150 has to be looked up. Dereferencing relies on the
  // insert above having been committed.
  const std::string onSecondPage = *sql().find("SELECT id FROM users WHERE name = 'user 150'",
                                               [](const db::Row& r) { return r.text(0); });
  assign(doc, onSecondPage);

  std::string page = admin->Get("/admin/users").body();
  EXPECT_TRUE(contains(page, "251 users"));
  EXPECT_TRUE(contains(page, "Page 1 of 3"));
  // The needle stops before the status part of the class, so pending and settled rows both count
  // and a header row does not.
  EXPECT_EQ(occurrences(page, "<tr class=\"user-row-"), 100u);
  EXPECT_TRUE(contains(page, "href=\"/admin/users?page=2\" rel=\"next\""));
  EXPECT_FALSE(contains(page, "rel=\"prev\""));

  page = admin->Get("/admin/users?page=2").body();
  EXPECT_TRUE(contains(rowOf(page, "user 150"), "1 pending")) << rowOf(page, "user 150");
  // The link back to the first page carries no page parameter, unlike the links to later pages.
  EXPECT_TRUE(contains(page, "href=\"/admin/users\" rel=\"prev\""));
  // Beyond the end shows the last page; nonsense shows the first.
  page = admin->Get("/admin/users?page=99").body();
  EXPECT_TRUE(contains(page, "Page 3 of 3"));
  // Two full pages take 200 of the 251 users, which leaves 51.
  EXPECT_EQ(occurrences(page, "<tr class=\"user-row-"), 51u);
  EXPECT_TRUE(contains(admin->Get("/admin/users?page=-2x").body(), "Page 1 of 3"));

  // Search by name (case aside) or address; its own wildcards are plain characters.
  const struct {
    // Queries are written already URL-encoded: "100%25" arrives as "100%" and "user%2015" as "user
    // 15", which matches user 150 to 159. If "%" acted as a wildcard, "100%" would also find user
    // 100; if "_" did, "r_0" would match "user 000".
    const char* query;
    const char* total;
    // Null means that no row is expected, and the loop then looks for the empty-result text
    // instead.
    const char* shown;
  } searches[] = {{"zED", "1 user found", "Zed 100% Sure"},
                  {"corp.EXAMPLE", "1 user found", "Zed 100% Sure"},
                  {"100%25", "1 user found", "Zed 100% Sure"},
                  {"user%2015", "10 users found", "user 150"},
                  {"r_0", "0 users found", nullptr}};
  for (const auto& c : searches) {
    page = admin->Get(std::string("/admin/users?q=") + c.query).body();
    EXPECT_TRUE(contains(page, c.total)) << c.query;
    if (c.shown) {
      EXPECT_FALSE(rowOf(page, c.shown).empty()) << c.query;
    } else {
      EXPECT_TRUE(contains(page, "No users match this search.")) << c.query;
    }
  }
  // A search longer than a page: its pages keep it.
  page = admin->Get("/admin/users?q=@example.org&page=2").body();
  EXPECT_TRUE(contains(page, "250 users found"));
  EXPECT_TRUE(contains(page, "value=\"@example.org\""));
  // The search text is encoded for the URL, so "@" becomes %40, and the "&" is then escaped for
  // HTML. The Location header checked below has a plain "&" because it is not HTML.
  EXPECT_TRUE(contains(page, "href=\"/admin/users?q=%40example.org&amp;page=3\" rel=\"next\""));

  // Archiving from there comes back to the same page and search.
  const std::string row = rowOf(page, "user 150");
  // The row's archive form carries the search and page as fields. The post below sends the same
  // two values, and the route builds its redirect from them.
  EXPECT_TRUE(contains(row, "name=\"q\" value=\"@example.org\"")) << row;
  EXPECT_TRUE(contains(row, "name=\"page\" value=\"2\"")) << row;
  expectRedirect(admin->Post("/admin/users/" + onSecondPage + "/archive",
                             {{"q", "@example.org"}, {"page", "2"}}),
                 "/admin/users?q=%40example.org&page=2");
  (void)zed;
}

// An archived user does not count as a user here, so the page shows its invitation and no table.
TEST_F(AdminUsersTest, ListWithoutUsersInvitesTheFirstOne) {
  archiveUser(createUser("Gone"));
  const std::string page = admin->Get("/admin/users").body();
  EXPECT_TRUE(contains(page, "No users yet."));
  EXPECT_TRUE(contains(page, "Add your first user"));
  EXPECT_FALSE(contains(page, "<table"));
}

TEST_F(AdminUsersTest, EditFormIsPrefilled) {
  // The quotes in the name must come out as &quot;, or the value attribute would end early. The
  // handle is expected with its "@", since the form shows what is stored.
  const std::string id = createUser("Ann \"A\" Lee", "ann@example.org", "@ann");
  const Reply r = admin->Get("/admin/users/" + id + "/edit");
  ASSERT_EQ(r.result_int(), 200);
  EXPECT_TRUE(contains(r.body(), "action=\"/admin/users/" + id + "\""));
  EXPECT_TRUE(contains(r.body(), "value=\"Ann &quot;A&quot; Lee\"")) << r.body();
  EXPECT_TRUE(contains(r.body(), "value=\"@ann\""));
  // A missing value is rendered as an empty field, so saving the form unchanged does not turn it
  // into text.
  EXPECT_TRUE(contains(r.body(), "name=\"rocketchat_username\" value=\"\""));
  EXPECT_TRUE(contains(r.body(), "Update User"));
  EXPECT_FALSE(contains(r.body(), "Without the @"));
}

// An update follows the same trimming as a create, and a blank field overwrites the old value with
// NULL instead of leaving it alone.
TEST_F(AdminUsersTest, UpdateRewritesTheRowAndClearsEmptyFields) {
  const std::string id = createUser("Ann", "ann@example.org", "@ann");
  const Reply r = admin->Post("/admin/users/" + id, {{"name", " Ann Lee "},
                                                     {"email", ""},
                                                     {"slack_handle", "  "},
                                                     {"rocketchat_username", "annl"}});
  expectRedirect(r, "/admin/users");
  EXPECT_EQ(stored(id), (StoredUser{"Ann Lee", std::nullopt, std::nullopt, "annl"}));
  EXPECT_TRUE(contains(nextPage(), "User updated"));
}

TEST_F(AdminUsersTest, UpdateRefusalKeepsTheStoredRow) {
  const std::string id = createUser("Ann", "ann@example.org", "@ann");
  // A copy taken before the posts; comparing whole rows afterwards also catches a partial write to
  // a field that the refusal was not about.
  const StoredUser before = *stored(id);
  const struct {
    std::string name, email, message;
  } cases[] = {
      {"   ", "ann@example.org", "Name is required"},
      {"Ann", "ann@", "Email address is not valid"},
  };
  for (const auto& c : cases) {
    const Reply r = admin->Post("/admin/users/" + id, {{"name", c.name}, {"email", c.email}});
    expectRedirect(r, "/admin/users/" + id + "/edit");
    EXPECT_TRUE(contains(admin->Get("/admin/users/" + id + "/edit").body(), c.message));
    EXPECT_EQ(stored(id), before);
  }
}

TEST_F(AdminUsersTest, ArchiveKeepsHistoryAndHidesTheUser) {
  const std::string id = createUser("Ann");
  addHistory(addDocument("Handbook"), id, /*acknowledged=*/true);

  expectRedirect(admin->Post("/admin/users/" + id + "/archive"), "/admin/users");
  EXPECT_TRUE(stored(id)->archived);
  EXPECT_EQ(historyRows(id), 4);
  // Kept in a variable because the message and the missing row must be checked on the same page; a
  // second load would no longer show the message.
  const std::string page = nextPage();
  EXPECT_TRUE(contains(page, "User archived. Their acknowledgment history is preserved under Archive."));
  EXPECT_FALSE(contains(page, ">Ann<"));

  // Archived users are out of reach of the active-user routes.
  EXPECT_EQ(admin->Post("/admin/users/" + id + "/archive").result_int(), 404);
  EXPECT_EQ(admin->Get("/admin/users/" + id + "/edit").result_int(), 404);
  EXPECT_EQ(admin->Post("/admin/users/" + id, {{"name", "Changed"}}).result_int(), 404);
  // The 404 above is not enough on its own: this shows that the refused update did not write
  // "Changed".
  EXPECT_EQ(stored(id)->name, "Ann");
}

TEST_F(AdminUsersTest, RestoreBringsTheUserBack) {
  const std::string id = createUser("Ann");
  archiveUser(id);
  expectRedirect(admin->Post("/admin/users/" + id + "/restore"), "/admin/archive");
  EXPECT_FALSE(stored(id)->archived);
  // The redirect points to the archive page, but the message can be read on the users page,
  // because it waits for whichever page is rendered next.
  EXPECT_TRUE(contains(nextPage(), "User restored"));
}

// Bob shares the document and has the same four history rows. A purge that deleted by document, or
// without a user condition, would take his rows too.
TEST_F(AdminUsersTest, PurgeRemovesTheUserAndEveryDependentRow) {
  const std::string gone = createUser("Ann");
  const std::string kept = createUser("Bob");
  const std::string doc = addDocument("Handbook");
  addHistory(doc, gone, /*acknowledged=*/true);
  addHistory(doc, kept, /*acknowledged=*/true);
  // Purging needs an archived user; an active one gets a 404, as
  // WrongStateOrUnknownIdsAnswerNotFound checks.
  archiveUser(gone);

  expectRedirect(admin->Post("/admin/users/" + gone + "/purge"), "/admin/archive");
  EXPECT_FALSE(stored(gone).has_value());
  EXPECT_EQ(historyRows(gone), 0);
  EXPECT_EQ(historyRows(kept), 4);
  EXPECT_TRUE(contains(nextPage(), "User permanently deleted"));
}

TEST_F(AdminUsersTest, WrongStateOrUnknownIdsAnswerNotFound) {
  const std::string active = createUser("Ann");
  addHistory(addDocument("Handbook"), active, /*acknowledged=*/false);
  // Well formed but without a row, so it tests the lookup, while "not-a-uuid" tests an id that
  // cannot be parsed as a UUID.
  const std::string unknown = base::NewUUID();
  const struct {
    std::string method, target;
  } cases[] = {
      {"POST", "/admin/users/" + active + "/restore"},
      {"POST", "/admin/users/" + active + "/purge"},
      {"GET", "/admin/users/not-a-uuid/edit"},
      {"POST", "/admin/users/not-a-uuid"},
      {"POST", "/admin/users/not-a-uuid/archive"},
      {"POST", "/admin/users/not-a-uuid/restore"},
      {"POST", "/admin/users/not-a-uuid/purge"},
      {"GET", "/admin/users/" + unknown + "/edit"},
      {"POST", "/admin/users/" + unknown},
      {"POST", "/admin/users/" + unknown + "/archive"},
      {"POST", "/admin/users/" + unknown + "/restore"},
      {"POST", "/admin/users/" + unknown + "/purge"},
  };
  for (const auto& c : cases) {
    // The name goes with each post so that the update route cannot turn the request away for a
    // missing name before the id matters.
    const Reply r = c.method == "GET" ? admin->Get(c.target) : admin->Post(c.target, {{"name", "X"}});
    EXPECT_EQ(r.result_int(), 404) << c.method << " " << c.target;
  }
  EXPECT_EQ(stored(active), (StoredUser{"Ann"}));
  // Three rows, as the history was added without an acknowledgment. The refused purge must not
  // have deleted any of them.
  EXPECT_EQ(historyRows(active), 3);
}

// Another request changing the row between the lookup and the write is played here by a
// trigger that fires inside the write itself.
TEST_F(AdminUsersTest, ConcurrentChangesAreReportedNotOverwritten) {
  // In the first case the purge finds an archived user and starts deleting history. The trigger
  // then clears deleted_at, so the user is active again before the purge can finish, and it has to
  // cancel. The second case fails partway with a database error, and the third makes the UPDATE
  // skip the row.
  const struct {
    std::string route;
    std::string timing;
    std::string action;  // what the staged trigger does (testing::StageTrigger)
    int status;
    std::string message;  // the flash on the next page, for redirects
  } cases[] = {
      // Restored meanwhile: the purge rolls back everything it had deleted.
      {"purge", "BEFORE DELETE ON notification_logs",
       "UPDATE users SET deleted_at = NULL WHERE id = OLD.user_id", 302, "Purge cancelled: the user was restored or already deleted"},
      // Any other failure inside the purge ends the request and keeps every row.
      {"purge", "BEFORE DELETE ON acknowledgments", "refuse:disk full", 500, ""},
      // The restore's own statement finds nothing left to restore.
      {"restore", "BEFORE UPDATE ON users", "skip", 302, "User was already restored or permanently deleted"},
  };
  for (const auto& c : cases) {
    const std::string id = createUser("Ann " + c.route);
    addHistory(addDocument("Doc " + c.route + std::to_string(c.status)), id, /*acknowledged=*/true);
    archiveUser(id);
    // Staged after the setup, because archiving the user is itself an update on users and would
    // set off the trigger of the restore case.
    testing::StageTrigger(sql(), "race", c.timing, "", c.action);

    const Reply r = admin->Post("/admin/users/" + id + "/" + c.route);
    // Dropped before the next round, which stages a trigger under the same name and first archives
    // a user of its own.
    testing::DropStagedTrigger(sql(), "race");
    EXPECT_EQ(r.result_int(), c.status) << c.timing;
    if (c.status == 302) {
      EXPECT_EQ(header(r, "Location"), "/admin/archive");
      EXPECT_TRUE(contains(nextPage(), c.message)) << c.timing;
    } else {
      // The reply holds the general text alone, so the database's "disk full" does not reach the
      // browser.
      EXPECT_EQ(r.body(), "Internal Server Error");
    }
    // Must be an ASSERT, since the next line dereferences the row.
    ASSERT_TRUE(stored(id).has_value()) << c.timing;
    // True even where the trigger restored the user: its update ran inside the purge's transaction
    // and was rolled back together with the deletes.
    EXPECT_TRUE(stored(id)->archived) << c.timing;
    EXPECT_EQ(historyRows(id), 4) << c.timing;
  }
}

// Archived by another request between the lookup and the write: nothing was saved, so the
// answer is the one an archived user gets, not a success.
TEST_F(AdminUsersTest, UpdateOrArchiveThatChangedNothingIsNotReportedAsDone) {
  const std::string id = createUser("Ann");
  // Staged after the user is created. The lookup still finds an active user, but the UPDATE then
  // touches no row, which is what a route sees when another request archived the user first.
  testing::StageTrigger(sql(), "race", "BEFORE UPDATE ON users", "", "skip");
  for (const std::string& target : {"/admin/users/" + id, "/admin/users/" + id + "/archive"}) {
    EXPECT_EQ(admin->Post(target, {{"name", "Changed"}}).result_int(), 404) << target;
  }
  // Neither request left a trace: the name is not "Changed" and the user is not archived.
  EXPECT_EQ(stored(id), (StoredUser{"Ann"}));
}

}  // namespace
}  // namespace veridy::server
