// Groups over HTTP: the user form's groups field, the users list by group, the groups pages and
// the assign page's group controls.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "support/browser.h"

namespace veridy::server {
namespace {

using testing::Browser;
using testing::header;
using testing::Reply;
using testing::ServerTest;

// Drives the admin pages over HTTP with a signed-in Browser and checks each outcome from two
// sides: the redirect and HTML the admin sees, and the rows and stores behind them. Forms are
// posted, answered with a redirect, and their messages are then looked for on a page fetched
// afterwards. Set-up that is not itself under test goes straight to the stores or the helpers of
// ServerTest, so a group may exist here without a form having made it. The row counts in the tests
// rely on a database with no users or groups at the start.
bool contains(const std::string& haystack, std::string_view needle) {
  return haystack.find(needle) != std::string::npos;
}

class GroupsPagesTest : public ServerTest {
 protected:
  // The order matters: the server has to run before a browser can sign in, and the first GET has
  // to come before any Post, because Post adds the CSRF token unless told not to.
  void SetUp() override {
    start();
    admin = std::make_unique<Browser>(adminBrowser());
    admin->Get("/admin/users");  // holds a CSRF token from here on
  }

  std::string userID(const std::string& name) {
    // The result is dereferenced without a check, so the name must belong to a user who already
    // exists. The same holds for groupID below.
    return *sql().find("SELECT id FROM users WHERE name = ?", [](const db::Row& r) { return r.text(0); }, name);
  }
  std::string groupID(const std::string& name) { return stores().groups.findByName(name)->ID; }
  std::vector<std::string> groupsOf(const std::string& user) { return stores().groups.namesOf(user); }
  // The parameter hides the inherited sql() accessor, hence the explicit this.
  std::int64_t count(const std::string& sql) { return this->sql().scalar(sql); }
  // Returns a set so that tests can compare who is assigned without depending on row order.
  std::set<std::string> assignedUsers(const std::string& doc) {
    std::set<std::string> out;
    sql().each("SELECT user_id FROM assignments WHERE document_id = ?",
               [&](const db::Row& r) { out.insert(r.text(0)); }, doc);
    return out;
  }
  // Uses EXPECT, so a wrong redirect is reported and the test carries on. Accepted and refused
  // forms both answer 302; where their targets differ, the location tells them apart, and
  // otherwise the next page has to.
  static void expectRedirect(const Reply& r, const std::string& location) {
    EXPECT_EQ(r.result_int(), 302) << r.body();
    EXPECT_EQ(header(r, "Location"), location);
  }

  std::unique_ptr<Browser> admin;
};

TEST_F(GroupsPagesTest, TheUserFormSavesGroupsAndOffersTheExistingOnes) {
  // The field is split at commas, each name is trimmed and blank ones are dropped. SALES matches
  // Sales when case is ignored and the first spelling wins, so five pieces leave two groups.
  expectRedirect(admin->Post("/admin/users", {{"name", "Ann"}, {"groups", " Sales, ops ,SALES,, "}}), "/admin/users");
  const std::string ann = userID("Ann");
  // Names come back sorted without regard to case: ops stands before Sales, while a plain byte
  // order would put the capital S first.
  EXPECT_EQ(groupsOf(ann), (std::vector<std::string>{"ops", "Sales"}));

  // The edit form shows them and offers every group; an edit replaces them.
  createUser("Bob");
  // The markup in the name makes the edit page prove its escaping, and giving the group to Bob
  // proves that the form offers groups Ann is not in.
  stores().groups.setUserGroups(userID("Bob"), {"Field <Team>"});
  const std::string edit = admin->Get("/admin/users/" + ann + "/edit").body();
  EXPECT_TRUE(contains(edit, "name=\"groups\" value=\"ops, Sales\"")) << edit;
  EXPECT_TRUE(contains(edit, "<option value=\"Field &lt;Team&gt;\">")) << edit;
  expectRedirect(admin->Post("/admin/users/" + ann, {{"name", "Ann"}, {"groups", "field <team>"}}), "/admin/users");
  EXPECT_EQ(groupsOf(ann), (std::vector<std::string>{"Field <Team>"}));
  // The three are Sales, ops and Field <Team>. The first two have lost their only member but are
  // kept, and "field <team>" reused the existing spelling.
  EXPECT_EQ(count("SELECT count(*) FROM groups"), 3) << "no group made for another spelling";
}

TEST_F(GroupsPagesTest, ABadGroupNameIsRefusedAndNothingIsSaved) {
  const std::string ann = createUser("Ann");
  // One user and one group form the baseline that the counts after the loop compare with.
  stores().groups.setUserGroups(ann, {"Ops"});
  const struct {
    std::string groups, message;
  } cases[] = {
      {"Sales, tab\there", "A group name cannot contain control characters"},
      {std::string(101, 'x'), "A group name can have at most 100 characters"},
      {"bad \xFF byte", "A group name must be valid UTF-8 text"},
  };
  for (const auto& c : cases) {
    // A refused new user goes back to the empty form's address, a refused edit to that user's own
    // form.
    expectRedirect(admin->Post("/admin/users", {{"name", "Bob"}, {"groups", c.groups}}), "/admin/users/new");
    const std::string page = admin->Get("/admin/users/new").body();
    EXPECT_TRUE(contains(page, c.message)) << c.groups;
    EXPECT_TRUE(contains(page, "value=\"Bob\"")) << "typed values come back";

    expectRedirect(admin->Post("/admin/users/" + ann, {{"name", "Ann Lee"}, {"groups", c.groups}}),
                   "/admin/users/" + ann + "/edit");
    EXPECT_TRUE(contains(admin->Get("/admin/users").body(), c.message));
  }
  EXPECT_EQ(count("SELECT count(*) FROM users"), 1);
  // The edits also sent the valid name "Ann Lee". Finding "Ann" unchanged shows that a bad group
  // name holds back the whole form, not just the groups field.
  EXPECT_EQ(count("SELECT count(*) FROM users WHERE name = 'Ann'"), 1);
  // Still only Ops: the first case lists the valid name Sales ahead of the bad one, and it must
  // not be created on the way to the error.
  EXPECT_EQ(count("SELECT count(*) FROM groups"), 1);
  EXPECT_EQ(groupsOf(ann), (std::vector<std::string>{"Ops"}));
}

TEST_F(GroupsPagesTest, TheUsersListShowsGroupsAndFiltersByGroupWithSearchAndPages) {
  // Without any group the list looks as it always did.
  createUser("Solo");
  EXPECT_FALSE(contains(admin->Get("/admin/users").body(), ">Groups</th>"));

  // Makes Member 1000 to Member 1129, 65 in Even and 65 in Odd, with everyone in All. Starting at
  // 1000 keeps the numbers at four digits, so sorting by name follows the number. With Solo there
  // are 131 users.
  for (int i = 0; i < 130; ++i) {
    const std::string id = createUser("Member " + std::to_string(1000 + i));
    stores().groups.setUserGroups(id, {i % 2 == 0 ? "Even" : "Odd", "All"});
  }
  const std::string even = groupID("Even");
  std::string page = admin->Get("/admin/users").body();
  EXPECT_TRUE(contains(page, ">Groups</th>"));
  EXPECT_TRUE(contains(page, "<td>All, Even</td>"));

  page = admin->Get("/admin/users?group=" + even).body();
  EXPECT_TRUE(contains(page, "Members of <strong>Even</strong>"));
  EXPECT_TRUE(contains(page, "65 users found"));
  // Member 1001 is in Odd. The angle brackets tie the match to the whole text of an element.
  EXPECT_FALSE(contains(page, ">Member 1001<"));
  EXPECT_TRUE(contains(page, "<option value=\"" + even + "\" selected>Even</option>"));

  // Searching inside the group, and paging keeps the group.
  page = admin->Get("/admin/users?group=" + even + "&q=Member%20110").body();
  EXPECT_TRUE(contains(page, "5 users found")) << "1100, 1102, ... 1108";
  page = admin->Get("/admin/users?group=" + groupID("All")).body();
  // The ampersand is expected as &amp; because the link is read from raw HTML.
  EXPECT_TRUE(contains(page, "href=\"/admin/users?group=" + groupID("All") + "&amp;page=2\""));
  page = admin->Get("/admin/users?group=" + groupID("All") + "&page=2").body();
  // Member 1129 is the last by name, so finding it on page 2 shows that paging moved on, and the
  // missing Solo shows that the group filter still applied.
  EXPECT_TRUE(contains(page, ">Member 1129<"));
  EXPECT_FALSE(contains(page, ">Solo<"));

  // A group that does not exist narrows nothing.
  EXPECT_TRUE(contains(admin->Get("/admin/users?group=00000000-0000-4000-8000-000000000000").body(),
                       "131 users"));
}

TEST_F(GroupsPagesTest, GroupsAreCreatedRenamedAndDeletedWithoutLosingHistory) {
  expectRedirect(admin->Post("/admin/groups", {{"name", " Sales "}}), "/admin/groups");
  expectRedirect(admin->Post("/admin/groups", {{"name", "Ops"}}), "/admin/groups");
  // Refused as a duplicate of Sales, yet it redirects to the same place as a success, so only the
  // page and the count below reveal the refusal.
  expectRedirect(admin->Post("/admin/groups", {{"name", "SALES"}}), "/admin/groups");
  std::string page = admin->Get("/admin/groups").body();
  EXPECT_TRUE(contains(page, "Another group already has this name"));
  EXPECT_TRUE(contains(page, "value=\"SALES\"")) << "the refused name comes back";
  EXPECT_EQ(count("SELECT count(*) FROM groups"), 2);
  expectRedirect(admin->Post("/admin/groups", {{"name", "a,b"}}), "/admin/groups");
  EXPECT_TRUE(contains(admin->Get("/admin/groups").body(), "A group name cannot contain a comma"));

  const std::string sales = groupID("Sales");
  const std::string ann = createUser("Ann");
  stores().groups.setUserGroups(ann, {"Sales"});
  page = admin->Get("/admin/groups").body();
  EXPECT_TRUE(contains(page, "<a href=\"/admin/users?group=" + sales + "\">1 member</a>"));
  EXPECT_TRUE(contains(page, "2 groups"));
  // A users list far shorter than a page still offers the group filter.
  page = admin->Get("/admin/users").body();
  // The option has no selected attribute here, since the list was opened without a group.
  EXPECT_TRUE(contains(page, "<option value=\"" + sales + "\">Sales</option>")) << page;
  EXPECT_TRUE(contains(page, "1 user<"));
  EXPECT_TRUE(contains(admin->Get("/admin/groups?q=sal").body(), "1 group found"));

  // Renaming: another group's name in any case is refused, a case change is a rename.
  expectRedirect(admin->Post("/admin/groups/" + sales, {{"name", "ops"}}), "/admin/groups/" + sales + "/edit");
  EXPECT_TRUE(contains(admin->Get("/admin/groups/" + sales + "/edit").body(), "Another group already has this name"));
  // The only group with this name in any case is the one being renamed, so it must not count as a
  // clash with itself.
  expectRedirect(admin->Post("/admin/groups/" + sales, {{"name", "SALES"}}), "/admin/groups");
  EXPECT_EQ(stores().groups.find(sales)->Name, "SALES");
  EXPECT_EQ(admin->Get("/admin/groups/not-an-id/edit").result_int(), 404);
  // Without the token the request gets 403 and no redirect.
  EXPECT_EQ(admin->Post("/admin/groups/" + sales, {{"name", "X"}}, {}, /*addCsrf=*/false).result_int(), 403);

  // Deleting: memberships and live links go; assignments and acknowledgments stay.
  const std::string doc = createDocument("Policy", "policy");
  // Ann is a member of Sales, so the document reaches her through the group. Her assignment must
  // outlive the group that brought it.
  stores().groups.assignDocument(doc, sales, true);
  acknowledge(doc, ann);
  expectRedirect(admin->Post("/admin/groups/" + sales + "/delete"), "/admin/groups");
  EXPECT_FALSE(stores().groups.find(sales));
  EXPECT_EQ(count("SELECT count(*) FROM user_groups"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM document_groups"), 0);
  // The assignment stands by itself once made; deleting the group takes away only the rows that
  // refer to the group.
  EXPECT_EQ(assignedUsers(doc), (std::set<std::string>{ann}));
  EXPECT_EQ(count("SELECT count(*) FROM acknowledgments"), 1);
}

TEST_F(GroupsPagesTest, TheAssignPageAssignsRemovesAndKeepsGroupsLive) {
  const std::string doc = createDocument("Policy", "policy");
  const std::string ann = createUser("Ann"), bob = createUser("Bob"), cid = createUser("Cid");
  stores().groups.setUserGroups(ann, {"Sales"});
  stores().groups.setUserGroups(bob, {"Sales"});
  const std::string sales = groupID("Sales");
  const std::string base = "/admin/documents/" + doc + "/assign";
  // Cid is assigned directly and is not in Sales, which makes him the control for the group
  // removal further down.
  assign(doc, cid);

  std::string page = admin->Get(base).body();
  EXPECT_TRUE(contains(page, "name=\"group_id\" value=\"" + sales + "\"><span>Sales <span class=\"text-tertiary\">(2)</span>"));
  EXPECT_TRUE(contains(page, "action=\"" + base + "/group\""));

  expectRedirect(admin->Post(base + "/group", {{"group_id", sales}, {"action", "assign"}, {"live", "on"}}), base);
  EXPECT_EQ(assignedUsers(doc), (std::set<std::string>{ann, bob, cid}));
  page = admin->Get(base).body();
  // Two, not three: the message counts Ann and Bob, and Cid's earlier assignment plays no part.
  EXPECT_TRUE(contains(page, "Assigned 2 recipients of Sales"));
  EXPECT_TRUE(contains(page, "Live for <strong>Sales</strong>"));
  EXPECT_TRUE(contains(page, "action=\"" + base + "/stop-live\""));

  // Live: a new member is assigned when they join by the user form.
  expectRedirect(admin->Post("/admin/users", {{"name", "Dee"}, {"groups", "sales"}}), "/admin/users");
  const std::string dee = userID("Dee");
  // The lower-case "sales" joined the existing group, so its live link applied to Dee.
  EXPECT_TRUE(assignedUsers(doc).contains(dee));

  // Removing keeps acknowledgments and openings, leaves others assigned, and stops live.
  recordOpening(doc, ann);
  acknowledge(doc, ann);
  expectRedirect(admin->Post(base + "/group", {{"group_id", sales}, {"action", "remove"}}), base);
  // Ann, Bob and Dee lose the document as members of Sales, Dee included although she came in
  // through the live link.
  EXPECT_EQ(assignedUsers(doc), (std::set<std::string>{cid}));
  EXPECT_EQ(count("SELECT count(*) FROM acknowledgments"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM access_logs"), 1);
  EXPECT_TRUE(stores().groups.liveGroups(doc).empty());

  // Stopping live deletes nothing already assigned.
  expectRedirect(admin->Post(base + "/group", {{"group_id", sales}, {"action", "assign"}, {"live", "on"}}), base);
  expectRedirect(admin->Post(base + "/stop-live", {{"group_id", sales}}), base);
  // Ann, Bob and Dee through the group, plus Cid.
  EXPECT_EQ(assignedUsers(doc).size(), 4u);
  EXPECT_TRUE(contains(admin->Get(base).body(), "existing assignments are kept"));
  // Cid joins after live was stopped, but he already has the document, so the total stays at four.
  // Eve is the one who shows that joining no longer assigns.
  stores().groups.setUserGroups(cid, {"Sales"});
  const std::string eve = createUser("Eve");
  stores().groups.setUserGroups(eve, {"Sales"});
  EXPECT_FALSE(assignedUsers(doc).contains(eve));

  // Bad requests change nothing.
  expectRedirect(admin->Post(base + "/group", {{"group_id", "nonsense"}, {"action", "assign"}}), base);
  EXPECT_TRUE(contains(admin->Get(base).body(), "Choose a group"));
  // Live was already stopped above, so this second stop has nothing to end and is answered with a
  // message.
  expectRedirect(admin->Post(base + "/stop-live", {{"group_id", sales}}), base);
  EXPECT_TRUE(contains(admin->Get(base).body(), "This group is not assigned live"));
  EXPECT_EQ(admin->Post(base + "/group", {{"group_id", sales}}, {}, /*addCsrf=*/false).result_int(), 403);
  // Still Ann, Bob, Cid and Dee. Eve is in Sales by now, so an assignment that slipped through
  // would make five.
  EXPECT_EQ(assignedUsers(doc).size(), 4u);
}

}  // namespace
}  // namespace veridy::server
