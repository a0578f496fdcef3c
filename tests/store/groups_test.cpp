#include "store/groups.h"

#include <gtest/gtest.h>

#include "support/store_fixture.h"

namespace veridy::testing {
namespace {

class GroupsTest : public StoreTest {
 protected:
  store::Groups& groups() { return stores().groups; }
  std::int64_t count(const std::string& sql) { return database().acquire()->scalar(sql); }
};

TEST(GroupNames, ProblemsAndLists) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"Sales", true},
      {"Vertrieb Süd", true},
      {std::string(100, 'x'), true},
      {std::string(101, 'x'), false},
      {std::string(50, 'x') + std::string(50, 'x') + "\xC3\xA9", false},
      {"", false},
      {"a,b", false},
      {"tab\there", false},
      {"bad \xFF byte", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(!store::Groups::nameProblem(c.name).has_value(), c.ok) << c.name;
  }
  EXPECT_EQ(store::Groups::parseList(" Sales , ,sales,Straße, STRASSE ,Ops,"),
            (std::vector<std::string>{"Sales", "Straße", "Ops"}));
  EXPECT_EQ(store::Groups::formatList(store::Groups::parseList("A, B,C")), "A, B, C");
  EXPECT_TRUE(store::Groups::parseList("  ,, ").empty());
}

TEST_F(GroupsTest, NamesDifferingOnlyInCaseAreOneGroup) {
  const std::string ann = createUser("Ann");
  const std::string bob = createUser("Bob");
  groups().setUserGroups(ann, {"Sales", "Straße"});
  groups().setUserGroups(bob, {"SALES", "STRASSE", "Ops"});
  const auto all = groups().list();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].Name, "Ops");
  EXPECT_EQ(all[1].Name, "Sales");  // the first spelling stays
  EXPECT_EQ(all[1].Members, 2);
  EXPECT_EQ(all[2].Name, "Straße");
  EXPECT_EQ(groups().findByName("sAlEs")->ID, all[1].ID);
  EXPECT_EQ(groups().namesOf(bob), (std::vector<std::string>{"Ops", "Sales", "Straße"}));
}

TEST_F(GroupsTest, SettingMembershipsJoinsAndLeavesAndReportsWhatWasJoined) {
  const std::string ann = createUser("Ann");
  auto joined = groups().setUserGroups(ann, {"A", "B"});
  EXPECT_EQ(joined.size(), 2u);
  joined = groups().setUserGroups(ann, {"b", "C"});
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_EQ(joined[0], groups().findByName("C")->ID);
  EXPECT_EQ(groups().namesOf(ann), (std::vector<std::string>{"B", "C"}));
  // Group A stays (empty) until deleted; memberships are not duplicated.
  EXPECT_EQ(groups().list().size(), 3u);
  EXPECT_EQ(count("SELECT count(*) FROM user_groups"), 2);
  EXPECT_TRUE(groups().setUserGroups(ann, {"B", "C"}).empty());
}

TEST_F(GroupsTest, RenameRefusesAnotherGroupsNameButAllowsACaseChange) {
  const std::string ann = createUser("Ann");
  groups().setUserGroups(ann, {"Sales", "Ops"});
  const std::string sales = groups().findByName("Sales")->ID;
  EXPECT_THROW(groups().rename(sales, "OPS"), store::GroupNameTaken);
  EXPECT_EQ(groups().find(sales)->Name, "Sales");
  EXPECT_TRUE(groups().rename(sales, "  SALES "));
  EXPECT_EQ(groups().find(sales)->Name, "SALES");
  EXPECT_TRUE(groups().rename(sales, "Field Sales"));
  EXPECT_EQ(groups().findByName("field sales")->ID, sales);
  EXPECT_FALSE(groups().findByName("Sales"));
  EXPECT_FALSE(groups().rename("no-such-id", "X"));
}

TEST_F(GroupsTest, DeletingAGroupOrPurgingAUserTakesTheMembershipsOnly) {
  const std::string doc = createDocument("Policy", "policy");
  const std::string ann = createUser("Ann");
  assign(doc, ann);
  groups().setUserGroups(ann, {"Sales"});
  EXPECT_TRUE(groups().remove(groups().findByName("Sales")->ID));
  EXPECT_EQ(count("SELECT count(*) FROM user_groups"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM assignments"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM users"), 1);

  groups().setUserGroups(ann, {"Ops"});
  stores().users.archive(ann);
  EXPECT_EQ(groups().list()[0].Members, 0) << "archived users are not counted";
  stores().users.purge(ann);
  EXPECT_EQ(count("SELECT count(*) FROM user_groups"), 0);
  EXPECT_EQ(groups().list().size(), 1u);
}

TEST_F(GroupsTest, NamesOfManyUsersComeInBatches) {
  std::vector<std::string> ids;
  for (int i = 0; i < 250; ++i) {
    ids.push_back(createUser("U" + std::to_string(i)));
    if (i % 2 == 0) groups().setUserGroups(ids.back(), {"Even", i % 3 == 0 ? "Three" : "Other"});
  }
  const auto names = groups().namesOfUsers(ids);
  EXPECT_EQ(names.size(), 125u);
  EXPECT_EQ(names.at(ids[0]), (std::vector<std::string>{"Even", "Three"}));
  EXPECT_EQ(names.at(ids[248]), (std::vector<std::string>{"Even", "Other"}));
  EXPECT_FALSE(names.contains(ids[1]));
}

}  // namespace
}  // namespace veridy::testing
