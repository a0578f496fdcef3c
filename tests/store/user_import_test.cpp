#include "store/user_import.h"

#include <gtest/gtest.h>

#include "support/store_fixture.h"

namespace veridy::testing {
namespace {

using store::ImportAction;
using store::ImportColumns;
using store::ImportRow;

ImportRow row(std::size_t line, std::string name, std::optional<std::string> email,
              std::optional<std::string> slack = std::nullopt,
              std::vector<std::string> groups = {}) {
  ImportRow r;
  r.Line = line;
  r.Fields.Name = std::move(name);
  r.Fields.Email = std::move(email);
  r.Fields.SlackHandle = std::move(slack);
  r.Groups = std::move(groups);
  return r;
}

class UserImportTest : public StoreTest {
 protected:
  UserImportTest() : import(database()) {}

  std::string updatedAt(const std::string& id) {
    return database()
        .acquire()
        ->find(
            "SELECT updated_at FROM users WHERE id = ?", [](const db::Row& r) { return r.text(0); },
            id)
        .value();
  }
  std::int64_t count(const std::string& sql) { return database().acquire()->scalar(sql); }

  store::UserImport import;
};

// Matching by address in any letter case, by name without one, never an archived user, and
// never a guess between two; one person keeps one spelling of their address; an update that
// changes nothing is left alone.
TEST_F(UserImportTest, PreviewMatchesAndApplyWritesOnlyWhatChanges) {
  const std::string ann = createUser("Ann", "ann@example.org", "ann");
  stores().groups.setUserGroups(ann, {"Sales"});
  const std::string bob = createUser("Bob");
  const std::string carl = createUser("Carl", "carl@example.org");
  ASSERT_TRUE(stores().users.archive(carl));
  createUser("Dee", "shared@example.org");
  createUser("Dee Two", "shared@example.org");
  const std::string eve = createUser("Eve", "Eve <eve@example.org>");

  const std::vector<ImportRow> rows = {
      row(2, "Ann", "ANN@example.org", "ann", {"SALES"}),             // Ann's address, other case
      row(3, "BOB", std::nullopt, "bob"),                             // by name, no address
      row(4, "Carl", "carl@example.org"),                             // archived: a new user
      row(5, "Dee", "shared@example.org"),                            // two active users: refused
      row(6, "Eve Adams", "eve@EXAMPLE.org", std::nullopt, {"Ops"}),  // display-name form matches
      [] {
        auto r = row(7, "", "x@example.org");
        r.Error = "Name is required";
        return r;
      }(),
  };
  const ImportColumns all{true, true, true};
  const auto plan = import.preview(rows, all);
  ASSERT_EQ(plan.size(), rows.size());
  EXPECT_EQ(plan[0].Action, ImportAction::kError);  // never rewritten in another spelling
  EXPECT_EQ(plan[0].Error, "This address belongs to Ann, written ann@example.org");
  EXPECT_EQ(plan[1].Action, ImportAction::kUpdate);
  EXPECT_EQ(plan[1].UserID, bob);
  EXPECT_EQ(plan[1].Changed, (std::vector<std::string>{"name", "slack_handle"}));
  EXPECT_EQ(plan[2].Action, ImportAction::kNew);
  EXPECT_EQ(plan[3].Action, ImportAction::kError);
  EXPECT_EQ(plan[3].Error, "2 active users have this email address: edit them one by one");
  EXPECT_EQ(plan[4].UserID, eve);
  EXPECT_EQ(plan[4].Changed, (std::vector<std::string>{"name", "email", "groups"}));
  EXPECT_EQ(plan[5].Action, ImportAction::kError);
  EXPECT_EQ(count("SELECT count(*) FROM users"), 6) << "a preview writes nothing";

  const store::ImportCounts counts = import.apply(rows, all);
  EXPECT_EQ(counts.Created, 1);
  EXPECT_EQ(counts.Updated, 2);
  EXPECT_EQ(counts.Unchanged, 0);
  EXPECT_EQ(counts.Errors, 3);
  EXPECT_EQ(stores().users.findActive(ann)->Email, "ann@example.org");
  EXPECT_EQ(stores().users.findActive(bob)->SlackHandle, "bob");
  EXPECT_EQ(stores().groups.namesOf(eve), (std::vector<std::string>{"Ops"}));
  EXPECT_EQ(count("SELECT count(*) FROM users WHERE name = 'Carl' AND deleted_at IS NULL"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM users WHERE email = 'x@example.org'"), 0);

  // The same file again: everything is in place, nothing is written.
  const std::string annAfter = updatedAt(ann);
  const auto again = import.apply(rows, all);
  EXPECT_EQ(again.Unchanged, 3);
  EXPECT_EQ(again.Created + again.Updated, 0);
  EXPECT_EQ(updatedAt(ann), annAfter);
}

TEST_F(UserImportTest, ColumnsLeftOutKeepWhatUsersHave) {
  const std::string ann = createUser("Ann", "ann@example.org", "ann");
  stores().groups.setUserGroups(ann, {"Sales"});
  const std::string before = updatedAt(ann);
  const std::vector<ImportRow> rows = {row(2, "Ann", "ann@example.org")};

  EXPECT_EQ(import.preview(rows, ImportColumns{})[0].Action, ImportAction::kUnchanged);
  EXPECT_EQ(import.apply(rows, ImportColumns{}).Unchanged, 1);
  EXPECT_EQ(updatedAt(ann), before);

  // With the columns present, their empty cells clear the values.
  const auto plan = import.preview(rows, ImportColumns{true, true, true});
  EXPECT_EQ(plan[0].Changed, (std::vector<std::string>{"slack_handle", "groups"}));
  import.apply(rows, ImportColumns{true, true, true});
  EXPECT_EQ(stores().users.findActive(ann)->SlackHandle, std::nullopt);
  EXPECT_TRUE(stores().groups.namesOf(ann).empty());
}

TEST_F(UserImportTest, ExportListsActiveUsersWithTheirGroups) {
  const std::string b = createUser("b", "b@example.org");
  const std::string a = createUser("A");
  stores().groups.setUserGroups(b, {"z", "Y"});
  ASSERT_TRUE(stores().users.archive(createUser("Gone")));
  std::vector<std::pair<std::string, std::vector<std::string>>> seen;
  import.eachActive([&](const db::User& u, const std::vector<std::string>& groups) { seen.emplace_back(u.ID, groups);
});
ASSERT_EQ(seen.size(), 2U);
EXPECT_EQ(seen[0].first, a);  // the list's plain text order: upper case first
EXPECT_TRUE(seen[0].second.empty());
EXPECT_EQ(seen[1].second, (std::vector<std::string>{"Y", "z"}));
}  // namespace

}  // namespace veridy::testing
}  // namespace veridy::testing
