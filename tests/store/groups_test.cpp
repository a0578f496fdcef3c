/*
 * Checks named groups of users against a real store: how names are validated and compared, how
 * memberships are set, and how a group's membership turns into document assignments. Setting a
 * user's groups replaces their whole set and creates groups not yet known; when a joined group is
 * live on a document, the same call also assigns that document. The tests drive the stores, then
 * count rows directly in the tables, so a duplicate or a lost row shows even where a return value
 * looks right. Order matters within a test, since later counts build on the rows left by earlier
 * steps.
 */
#include "store/groups.h"

#include <gtest/gtest.h>

#include "support/store_fixture.h"

namespace veridy::testing {
namespace {

class GroupsTest : public StoreTest {
 protected:
  store::Groups& groups() { return stores().groups; }
  // Goes past the stores to the raw rows, so leftovers that a listing would hide, such as an
  // archived user's, are still counted.
  std::int64_t count(const std::string& sql) { return database().acquire()->scalar(sql); }
};

// The length limit is 100: a name of 100 passes and one of 101 does not. A hundred x's followed by
// a two-byte é make 101 characters, so they fail as well. A comma is refused because it separates
// names in the list form that parseList reads; control characters and invalid UTF-8 are refused
// too.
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
  // Blank items are dropped, the rest are trimmed, and the first spelling wins in input order.
  // Comparison folds case fully, so ß equals SS and "STRASSE" is a repeat of "Straße".
  EXPECT_EQ(store::Groups::parseList(" Sales , ,sales,Straße, STRASSE ,Ops,"),
            (std::vector<std::string>{"Sales", "Straße", "Ops"}));
  EXPECT_EQ(store::Groups::formatList(store::Groups::parseList("A, B,C")), "A, B, C");
  EXPECT_TRUE(store::Groups::parseList("  ,, ").empty());
}

TEST_F(GroupsTest, NamesDifferingOnlyInCaseAreOneGroup) {
  const std::string ann = createUser("Ann");
  const std::string bob = createUser("Bob");
  groups().setUserGroups(ann, {"Sales", "Straße"});
  // Bob's spellings match two groups Ann's call created, so only Ops is new: three groups in all,
  // not five.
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
  // The new set {b, C} is compared with {A, B}: A is left, B is kept since case is ignored, and C
  // is joined. The result holds the ids of newly joined groups, here just C's.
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
  // "OPS" collides with the other group, Ops, despite the case. The throw must leave the old name
  // in place, which the next line checks.
  EXPECT_THROW(groups().rename(sales, "OPS"), store::GroupNameTaken);
  EXPECT_EQ(groups().find(sales)->Name, "Sales");
  // The clash check must not count the group itself, or a change of case alone would be refused.
  // The name is trimmed before it is stored.
  EXPECT_TRUE(groups().rename(sales, "  SALES "));
  EXPECT_EQ(groups().find(sales)->Name, "SALES");
  EXPECT_TRUE(groups().rename(sales, "Field Sales"));
  EXPECT_EQ(groups().findByName("field sales")->ID, sales);
  EXPECT_FALSE(groups().findByName("Sales"));
  // An unknown id is reported as false, whereas a taken name throws.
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
  // Archiving comes first because the two steps differ: an archived user merely drops out of the
  // member count, while purging deletes the membership rows. The group itself survives both.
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
    // Even indexes get two groups and odd ones none, which gives 125 users with groups. Index 0 is
    // divisible by 3 and gets "Three"; 248 leaves a remainder of 2 and gets "Other".
    if (i % 2 == 0) groups().setUserGroups(ids.back(), {"Even", i % 3 == 0 ? "Three" : "Other"});
  }
  const auto names = groups().namesOfUsers(ids);
  EXPECT_EQ(names.size(), 125u);
  EXPECT_EQ(names.at(ids[0]), (std::vector<std::string>{"Even", "Three"}));
  EXPECT_EQ(names.at(ids[248]), (std::vector<std::string>{"Even", "Other"}));
  // A user without groups has no entry in the map, so callers can't use at() for an arbitrary id.
  EXPECT_FALSE(names.contains(ids[1]));
}

TEST_F(GroupsTest, AssigningAGroupAddsItsActiveMembersOnceAndRemovingKeepsTheHistory) {
  const std::string doc = createDocument("Policy", "policy");
  const std::string ann = createUser("Ann"), bob = createUser("Bob"), cid = createUser("Cid");
  const std::string gone = createUser("Gone"), outsider = createUser("Outsider");
  for (const auto& u : {ann, bob, cid, gone}) groups().setUserGroups(u, {"Sales"});
  stores().users.archive(gone);
  assign(doc, ann);  // already assigned by hand
  assign(doc, outsider);
  const std::string sales = groups().findByName("Sales")->ID;

  // Sales has four members, but Gone is archived and Ann already has the document, so two rows are
  // added, Bob's and Cid's. With Ann and the outsider that makes four. The last argument, false,
  // makes this a one-time assignment that later joiners don't get.
  EXPECT_EQ(groups().assignDocument(doc, sales, false), 2);
  EXPECT_EQ(count("SELECT count(*) FROM assignments"), 4);
  // Rows inserted in bulk must carry ids of the usual shape: 36 characters, hyphens in the UUID
  // places and a 4 opening the third part, as in a version 4 UUID.
  EXPECT_EQ(count("SELECT count(*) FROM assignments WHERE length(id) = 36 AND id LIKE '________-____-4___-____-____________'"), 4);
  EXPECT_EQ(groups().assignDocument(doc, sales, false), 0) << "nobody twice";
  EXPECT_TRUE(groups().liveGroups(doc).empty());
  // The documents list's counters follow rows written in one statement too.
  EXPECT_EQ(count("SELECT assigned FROM document_summaries WHERE document_id = '" + doc + "'"), 4);

  recordOpening(doc, bob);
  acknowledge(doc, bob);
  // Removal goes by current membership, not by how a row arose: Ann's assignment made by hand goes
  // too, along with Bob's and Cid's. Bob's acknowledgment and opening stay as history.
  EXPECT_EQ(groups().unassignDocument(doc, sales), 3);
  EXPECT_EQ(count("SELECT count(*) FROM assignments"), 1) << "the outsider stays";
  EXPECT_EQ(count("SELECT count(*) FROM acknowledgments"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM access_logs"), 1);
}

TEST_F(GroupsTest, JoiningALiveGroupAssignsItsActiveDocumentsAndOwesANoticeOnlyWithReminders) {
  const std::string quiet = createDocument("Quiet", "quiet");
  const std::string loud = createDocument("Loud", "loud");
  const std::string archived = createDocument("Old", "old");
  stores().deadlines.setForDocument(loud, {std::nullopt, {true, 3, 3, 2}});
  const std::string sales = groups().create("Sales").ID;
  // The group is still empty, so nothing is assigned here; the live link makes the later joins do
  // it. The third document is archived only after linking, to show that a join passes over it.
  for (const auto& d : {quiet, loud, archived}) groups().assignDocument(d, sales, true);
  stores().documents.archive(archived);
  EXPECT_EQ(groups().liveGroups(loud).size(), 1u);

  const std::string ann = createUser("Ann");
  const std::string bob = createUser("Bob");
  assign(loud, bob);
  groups().setUserGroups(ann, {"sales"});
  groups().setUserGroups(bob, {"SALES"});
  EXPECT_EQ(count("SELECT count(*) FROM assignments WHERE user_id = '" + ann + "'"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM assignments WHERE document_id = '" + archived + "'"), 0);
  // One of Bob's two rows was made by hand, for the document with reminders, and joining added the
  // other. That is why he is owed no notice below.
  EXPECT_EQ(count("SELECT count(*) FROM assignments WHERE user_id = '" + bob + "'"), 2);

  // Only Ann's assignment to the document with reminders was made by joining.
  const auto owed = groups().joinNoticesDue();
  ASSERT_EQ(owed.size(), 1u);
  EXPECT_EQ(owed[0].Document.ID, loud);
  EXPECT_EQ(owed[0].User.ID, ann);

  // Saving the assign page with Ann still ticked keeps her assignment as it was, notice owed.
  const std::string before = *database().acquire()->find(
      "SELECT id || created_at FROM assignments WHERE document_id = ? AND user_id = ?",
      [](const db::Row& r) { return r.text(0); }, loud, ann);
  stores().assignments.replaceActive(loud, {ann});
  EXPECT_EQ(groups().joinNoticesDue().size(), 1u);
  // An equal id and creation time prove the row was left alone, not deleted and inserted again.
  EXPECT_EQ(*database().acquire()->find(
                "SELECT id || created_at FROM assignments WHERE document_id = ? AND user_id = ?",
                [](const db::Row& r) { return r.text(0); }, loud, ann),
            before);
  EXPECT_EQ(count("SELECT count(*) FROM assignments WHERE document_id = '" + loud + "'"), 1);
  // Bob was dropped by the save above; he is put back so that the count of two after live is
  // stopped means Ann and Bob, without Dan.
  stores().assignments.replaceActive(loud, {ann, bob});

  // Leaving and joining again assigns nothing twice; an archived user joining gets nothing.
  groups().setUserGroups(ann, {});
  groups().setUserGroups(ann, {"Sales"});
  EXPECT_EQ(count("SELECT count(*) FROM assignments WHERE user_id = '" + ann + "'"), 2);
  const std::string cid = createUser("Cid");
  stores().users.archive(cid);
  groups().setUserGroups(cid, {"Sales"});
  EXPECT_EQ(count("SELECT count(*) FROM assignments WHERE user_id = '" + cid + "'"), 0);

  // Stopping live keeps what was assigned; later joiners are not assigned.
  EXPECT_TRUE(groups().stopLive(loud, sales));
  EXPECT_FALSE(groups().stopLive(loud, sales));
  const std::string dan = createUser("Dan");
  groups().setUserGroups(dan, {"Sales"});
  EXPECT_EQ(count("SELECT count(*) FROM assignments WHERE document_id = '" + loud + "'"), 2);
  // Dan's single row is for the quiet document, where the group is still live: stopping applies to
  // one document and group pair.
  EXPECT_EQ(count("SELECT count(*) FROM assignments WHERE user_id = '" + dan + "'"), 1);

  // Acknowledged: no notice is owed any more.
  acknowledge(loud, ann);
  EXPECT_TRUE(groups().joinNoticesDue().empty());
}

TEST_F(GroupsTest, PagesOfGroupsAndOfAGroupsMembers) {
  std::vector<std::string> ids;
  for (int i = 0; i < 12; ++i) {
    // Numbering from 100 keeps the names at three digits, so alphabetical order is also creation
    // order.
    ids.push_back(createUser("U" + std::to_string(100 + i), "u" + std::to_string(i) + "@example.org"));
    groups().setUserGroups(ids.back(), {i % 2 == 0 ? "Even 50%" : "Odd", "All"});
  }
  // The arguments are search, offset and limit. Sorted, the groups are All, Even 50%, Odd;
  // skipping one leaves the other two, while Total still counts all three.
  auto page = groups().listPage("", 1, 2);
  EXPECT_EQ(page.Total, 3);
  ASSERT_EQ(page.Groups.size(), 2u);
  EXPECT_EQ(page.Groups[0].Name, "Even 50%");
  EXPECT_EQ(page.Groups[0].Members, 6);
  EXPECT_EQ(groups().listPage("EVEN", 0, 10).Total, 1);
  EXPECT_EQ(groups().listPage("%", 0, 10).Total, 1) << "wildcards are plain characters";

  const std::string odd = groups().findByName("odd")->ID;
  auto members = stores().users.listActivePage("", odd, 2, 2);
  EXPECT_EQ(members.Total, 6);
  ASSERT_EQ(members.Users.size(), 2u);
  // The odd members run U101, U103, U105 and so on, so an offset of 2 starts at U105.
  EXPECT_EQ(members.Users[0].Name, "U105");
  // The search also looks at e-mail addresses and combines with the group: u3 is in Odd, u2 is
  // not.
  EXPECT_EQ(stores().users.listActivePage("u3@", odd, 0, 10).Total, 1);
  EXPECT_EQ(stores().users.listActivePage("u2@", odd, 0, 10).Total, 0);
  EXPECT_EQ(stores().users.listActivePage("", "", 0, 100).Total, 12);
  // A large group's first pages are read in name order, its last ones by sorting the members:
  // the same order either way.
  const std::string all = groups().findByName("All")->ID;
  const auto names = [&](std::int64_t offset) {
    std::vector<std::string> out;
    for (const db::User& u : stores().users.listActivePage("", all, offset, 2).Users) out.push_back(u.Name);
    return out;
  };
  EXPECT_EQ(names(0), (std::vector<std::string>{"U100", "U101"}));
  EXPECT_EQ(names(10), (std::vector<std::string>{"U110", "U111"}));
  // Archived members are left out of the page and of the count, with or without a search.
  stores().users.archive(ids[3]);
  EXPECT_EQ(stores().users.listActivePage("", odd, 0, 10).Total, 5);
  EXPECT_EQ(stores().users.listActivePage("u3@", odd, 0, 10).Total, 0);
  EXPECT_EQ(stores().users.listActivePage("", odd, 0, 10).Users.size(), 5u);
}

TEST_F(GroupsTest, AUserIsSavedWithTheirGroups) {
  store::UserFields fields;
  fields.Name = "Ann";
  const db::User ann = stores().users.create(fields, {"Sales", "Ops"});
  EXPECT_EQ(groups().namesOf(ann.ID), (std::vector<std::string>{"Ops", "Sales"}));
  fields.Name = "Ann Lee";
  EXPECT_TRUE(stores().users.update(ann.ID, fields, {"Ops"}));
  EXPECT_EQ(groups().namesOf(ann.ID), (std::vector<std::string>{"Ops"}));
  stores().users.archive(ann.ID);
  // Fields and groups are saved together or not at all: the update finds no active user, so the
  // group "New" must not be left behind.
  EXPECT_FALSE(stores().users.update(ann.ID, fields, {"New"}));
  EXPECT_FALSE(groups().findByName("New")) << "nothing saved for an archived user";
}

}  // namespace
}  // namespace veridy::testing
