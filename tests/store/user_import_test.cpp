#include "store/user_import.h"

#include <gtest/gtest.h>

#include "support/store_fixture.h"

namespace veridy::testing {
namespace {

using store::ImportAction;
using store::ImportColumns;
using store::ImportRow;
using Changes = std::vector<store::ImportChange>;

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
  const auto plan = import.preview(rows, all).Decisions;
  ASSERT_EQ(plan.size(), rows.size());
  // Ann's own address in other letter case: the stored spelling stays, so nothing changes.
  EXPECT_EQ(plan[0].Action, ImportAction::kUnchanged);
  EXPECT_EQ(plan[0].UserID, ann);
  EXPECT_EQ(plan[1].Action, ImportAction::kUpdate);
  EXPECT_EQ(plan[1].UserID, bob);
  EXPECT_EQ(plan[1].Changed, (Changes{{"name", "Bob", "BOB"}, {"slack_handle", "", "bob"}}));
  EXPECT_EQ(plan[2].Action, ImportAction::kNew);
  EXPECT_EQ(plan[3].Action, ImportAction::kError);
  EXPECT_EQ(plan[3].Error, "2 active users have this email address: edit them one by one");
  EXPECT_EQ(plan[4].UserID, eve);
  EXPECT_EQ(plan[4].Changed, (Changes{{"name", "Eve", "Eve Adams"},
                                      {"email", "Eve <eve@example.org>", "eve@EXAMPLE.org"},
                                      {"groups", "", "Ops"}}));
  EXPECT_EQ(plan[5].Action, ImportAction::kError);
  EXPECT_EQ(count("SELECT count(*) FROM users"), 6) << "a preview writes nothing";

  const store::ImportCounts counts = import.apply(rows, all);
  EXPECT_EQ(counts.Created, 1);
  EXPECT_EQ(counts.Updated, 2);
  EXPECT_EQ(counts.Unchanged, 1);
  EXPECT_EQ(counts.Errors, 2);
  EXPECT_EQ(stores().users.findActive(ann)->Email, "ann@example.org");
  EXPECT_EQ(stores().users.findActive(bob)->SlackHandle, "bob");
  EXPECT_EQ(stores().groups.namesOf(eve), (std::vector<std::string>{"Ops"}));
  EXPECT_EQ(count("SELECT count(*) FROM users WHERE name = 'Carl' AND deleted_at IS NULL"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM users WHERE email = 'x@example.org'"), 0);

  // The same file again: everything is in place, nothing is written.
  const std::string annAfter = updatedAt(ann);
  const auto again = import.apply(rows, all);
  EXPECT_EQ(again.Unchanged, 4);
  EXPECT_EQ(again.Created + again.Updated, 0);
  EXPECT_EQ(updatedAt(ann), annAfter);
}

TEST_F(UserImportTest, ColumnsLeftOutKeepWhatUsersHave) {
  const std::string ann = createUser("Ann", "ann@example.org", "ann");
  stores().groups.setUserGroups(ann, {"Sales"});
  const std::string before = updatedAt(ann);
  const std::vector<ImportRow> rows = {row(2, "Ann", "ann@example.org")};

  EXPECT_EQ(import.preview(rows, ImportColumns{}).Decisions[0].Action, ImportAction::kUnchanged);
  EXPECT_EQ(import.apply(rows, ImportColumns{}).Unchanged, 1);
  EXPECT_EQ(updatedAt(ann), before);

  // With the columns present, their empty cells clear the values.
  const auto plan = import.preview(rows, ImportColumns{true, true, true}).Decisions;
  EXPECT_EQ(plan[0].Changed, (Changes{{"slack_handle", "ann", ""}, {"groups", "Sales", ""}}));
  import.apply(rows, ImportColumns{true, true, true});
  EXPECT_EQ(stores().users.findActive(ann)->SlackHandle, std::nullopt);
  EXPECT_TRUE(stores().groups.namesOf(ann).empty());
}

// A department column mapped to groups: each row's person joins the group their cell names,
// beside the groups they have (or, with a groups column, the ones it lists); missing groups are
// created; the preview counts who joins each.
TEST_F(UserImportTest, AMappedColumnAddsEachPersonToTheGroupItNames) {
  const std::string ann = createUser("Ann", "ann@example.org");
  stores().groups.setUserGroups(ann, {"Sales", "Everyone"});
  const std::string bob = createUser("Bob", "bob@example.org");
  stores().groups.setUserGroups(bob, {"Support"});
  const auto mapped = [](ImportRow r, std::string group) {
    r.MappedGroup = std::move(group);
    return r;
  };
  const std::vector<ImportRow> rows = {
      mapped(row(2, "Ann", "ann@example.org"), "SALES"),  // a member already: unchanged
      mapped(row(3, "Bob", "bob@example.org"), "Sales"),  // joins, keeps Support
      mapped(row(4, "Cy", "cy@example.org"), "Field"),    // new person, new group
      mapped(row(5, "Dee", "dee@example.org"), "field"),  // the same group in other letters
      mapped(row(6, "Eli", "eli@example.org"), ""),       // no department: no group
      [&] {
        auto r = mapped(row(7, "", "x@example.org"), "Ghost");
        r.Error = "Name is required";
        return r;
      }(),
  };
  const store::ImportPreview preview = import.preview(rows, ImportColumns{});
  EXPECT_EQ(preview.Decisions[0].Action, ImportAction::kUnchanged);
  EXPECT_EQ(preview.Decisions[1].Changed, (Changes{{"groups", "Support", "Support, Sales"}}));
  EXPECT_EQ(preview.Decisions[2].Action, ImportAction::kNew);
  ASSERT_EQ(preview.Groups.size(), 2U) << "the error row's group is not planned";
  EXPECT_EQ(preview.Groups[0].Name, "Field");
  EXPECT_FALSE(preview.Groups[0].Exists);
  EXPECT_EQ(preview.Groups[0].Joining, 2);
  EXPECT_EQ(preview.Groups[1].Name, "Sales");
  EXPECT_TRUE(preview.Groups[1].Exists);
  EXPECT_EQ(preview.Groups[1].Joining, 1);
  EXPECT_FALSE(stores().groups.findByName("Field")) << "a preview creates nothing";

  const store::ImportCounts counts = import.apply(rows, ImportColumns{});
  EXPECT_EQ(counts.Created, 3);
  EXPECT_EQ(counts.Updated, 1);
  EXPECT_EQ(counts.Unchanged, 1);
  EXPECT_EQ(stores().groups.namesOf(ann), (std::vector<std::string>{"Everyone", "Sales"}));
  EXPECT_EQ(stores().groups.namesOf(bob), (std::vector<std::string>{"Sales", "Support"}));
  ASSERT_TRUE(stores().groups.findByName("field"));
  EXPECT_EQ(stores().groups.findByName("field")->Name, "Field");
  EXPECT_EQ(count("SELECT count(*) FROM user_groups ug JOIN groups g ON g.id = ug.group_id "
                  "WHERE g.name = 'Field'"),
            2);
  EXPECT_EQ(count("SELECT count(*) FROM groups WHERE name = 'Ghost'"), 0);

  // With a groups column the file's list is the set, and the mapped group joins it.
  const auto plan =
      import.preview({mapped(row(2, "Ann", "ann@example.org", std::nullopt, {"Ops"}), "Sales")},
                     ImportColumns{false, false, true});
  EXPECT_EQ(plan.Decisions[0].Changed, (Changes{{"groups", "Everyone, Sales", "Ops, Sales"}}));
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
