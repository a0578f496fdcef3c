// One person, one address, over HTTP: the users form and the import refuse an address another
// active user has in another letter case, naming them; pairs left by older releases are reported
// once at start and marked on the users list, and nothing about them is changed.

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "support/browser.h"
#include "support/delivery_fixture.h"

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

class SameAddressTest : public ServerTest {
 protected:
  void begin() {
    start();
    admin = std::make_unique<Browser>(adminBrowser());
    admin->Get("/admin/users");
  }

  std::int64_t users(const std::string& email) {
    return sql().scalar("SELECT count(*) FROM users WHERE email = ?", email);
  }

  std::unique_ptr<Browser> admin;
};

TEST_F(SameAddressTest, TheFormRefusesAnotherUsersAddressInOtherLetterCaseNamingThem) {
  begin();
  createUser("Ann Lee", "ann.lee@example.org");
  const std::string bob = createUser("Bob", "bob@example.org");
  const std::string archived = createUser("Old Ann", "ANN.LEE@EXAMPLE.ORG.old");
  ASSERT_TRUE(stores().users.archive(archived));

  const struct {
    std::string target, email;
    bool refused;
    std::int64_t stored;  // users with that address afterwards
  } cases[] = {
      {"/admin/users", "Ann.Lee@Example.org", true, 0},
      {"/admin/users/" + bob, "ANN.LEE@example.org", true, 0},
      // The same address to the letter: a shared mailbox, as before.
      {"/admin/users", "ann.lee@example.org", false, 2},
      // One's own address in another spelling is one's own.
      {"/admin/users/" + bob, "BOB@example.org", false, 1},
      // Archived users are no one's twin.
      {"/admin/users", "ann.lee@example.org.OLD", false, 1},
  };
  for (const auto& c : cases) {
    const Reply r = admin->Post(c.target, {{"name", "Someone"}, {"email", c.email}});
    ASSERT_EQ(r.result_int(), 302) << c.email;
    const std::string next = admin->Get(header(r, "Location")).body();
    if (c.refused) {
      EXPECT_NE(header(r, "Location"), "/admin/users") << c.email;
      EXPECT_TRUE(contains(next, "This address belongs to Ann Lee, written ann.lee@example.org"))
          << next;
    } else {
      EXPECT_EQ(header(r, "Location"), "/admin/users") << c.email;
    }
    EXPECT_EQ(users(c.email), c.stored) << c.email;
  }
  // The new user's form came back with what was typed.
  admin->Post("/admin/users", {{"name", "Twin"}, {"email", "ANN.lee@example.org"}});
  EXPECT_TRUE(contains(admin->Get("/admin/users/new").body(), "value=\"ANN.lee@example.org\""));
}

TEST_F(SameAddressTest, AnImportRowInOtherLetterCaseIsThatPersonWithTheirSpellingKept) {
  begin();
  createUser("Ann Lee", "ann.lee@example.org");
  Reply r = admin->PostMultipart(
      "/admin/users/import", {},
      {{"file", "people.csv", "name;email\nAnn;ANN.LEE@example.org\nBob;bob@example.org\n",
        "text/csv"}});
  ASSERT_EQ(r.result_int(), 302) << r.body();
  const std::string preview = header(r, "Location");
  const std::string page = admin->Get(preview).body();
  // Ann's own address in capitals is Ann's row: matched, her spelling kept, no second Ann.
  EXPECT_TRUE(contains(page, "name:</span> Ann Lee &rarr; Ann")) << page;
  admin->Post(preview + "/confirm");
  EXPECT_EQ(users("ANN.LEE@example.org"), 0);
  EXPECT_EQ(users("ann.lee@example.org"), 1);
  EXPECT_EQ(users("bob@example.org"), 1);
}

TEST_F(SameAddressTest, PairsFromBeforeAreReportedAtStartAndMarkedButNotChanged) {
  start();
  createUser("Ann Lee", "ann@example.org");
  createUser("Ann (home)", "Ann@Example.org");
  createUser("Shared A", "team@example.org");
  createUser("Shared B", "team@example.org");  // to the letter: a shared mailbox, no pair
  stop();

  testing::LogCapture log;
  start();
  const auto warned =
      log.with({"level=WARN", "differ only in letter case", "count=1", "ann@example.org"});
  EXPECT_EQ(warned.size(), 1u);
  EXPECT_TRUE(log.with({"team@example.org"}).empty());
  EXPECT_EQ(users("Ann@Example.org"), 1);

  admin = std::make_unique<Browser>(adminBrowser());
  const std::string list = admin->Get("/admin/users").body();
  EXPECT_TRUE(
      contains(list, "<span class=\"badge badge-warning\">Same address as Ann (home)</span>"))
      << list;
  EXPECT_TRUE(contains(list, "<span class=\"badge badge-warning\">Same address as Ann Lee</span>"));
  EXPECT_FALSE(contains(list, "Same address as Shared"));
}

}  // namespace
}  // namespace veridy::server
