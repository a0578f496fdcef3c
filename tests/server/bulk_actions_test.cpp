// Work on many people at once from the back office: the assign picker, the status page's and
// the users list's bulk actions, a group's "Add members" and the documents list's filters.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/due_date.h"
#include "base/uuid.h"
#include "support/browser.h"

namespace veridy::server {
namespace {

using testing::Browser;
using testing::flashText;
using testing::header;
using testing::Reply;
using testing::ServerTest;

using Fields = std::vector<std::pair<std::string, std::string>>;

bool contains(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

// Tests post forms through the helpers as a signed-in admin, then check both the message the page
// shows and the rows left behind, read through SQL or the stores rather than from the page.
class BulkTest : public ServerTest {
 protected:
  // A form as a browser sends it, fields repeated as often as boxes are ticked.
  Reply post(Browser& b, const std::string& path, const Fields& fields, bool multipart = false) {
    // The token is copied from the browser's cookie, so the browser must already hold veridy_csrf
    // when this is called. It goes in front of the caller's fields, which are copied because they
    // arrive const. Repeated names such as user_ids survive because Fields is a list of pairs, not
    // a map.
    std::string body;
    Fields all = fields;
    all.insert(all.begin(), {"csrf_token", b.cookie("veridy_csrf")});
    if (multipart) {
      // Names and values go in raw, so neither may contain a quote in the name or the boundary
      // --XyZ in the value.
      for (const auto& [k, v] : all) {
        body += "--XyZ\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
      }
      body += "--XyZ--\r\n";
      return b.Send("POST", path, {{"Content-Type", "multipart/form-data; boundary=XyZ"}}, body);
    }
    // The separator depends on body still being empty, so the first pair gets no ampersand and
    // each later one does.
    for (const auto& [k, v] : all) body += (body.empty() ? "" : "&") + Browser::encode(k) + "=" + Browser::encode(v);
    return b.Send("POST", path, {{"Content-Type", "application/x-www-form-urlencoded"}}, body);
  }
  // The picker's save: multipart, marked as the picker's.
  Reply pick(Browser& b, const std::string& doc, Fields fields) {
    // The same address also takes a form without this field, which AssignmentsTest uses: there the
    // posted ids replace the whole active selection. With it, the save is a set of changes. The
    // fields are taken by value, so the caller's list stays as it was.
    fields.insert(fields.begin(), {"picker", "1"});
    return post(b, "/admin/documents/" + doc + "/assign", fields, true);
  }
  // The flash a redirect leads to.
  std::string flash(Browser& b, const Reply& r, const std::string& kind = "success") {
    // This has to be EXPECT, since gtest's ASSERT macros only work in functions returning void.
    // After a wrong status the helper therefore carries on, and the text comparison at the call is
    // likely to fail as well.
    EXPECT_EQ(r.result_int(), 302) << r.body();
    return flashText(b.Get(header(r, "Location")).body(), kind);
  }
  std::set<std::string> assigned(const std::string& doc) {
    std::set<std::string> out;
    // No join with users, so assignments of archived people would be in the set too.
    sql().each("SELECT user_id FROM assignments WHERE document_id = ?", [&](const db::Row& r) { out.insert(r.text(0)); },
               doc);
    return out;
  }
  // Gives only the recipient's own date. An empty string means there is no override, whether or
  // not the document has a due date itself.
  std::string ownDue(const std::string& doc, const std::string& user) {
    const auto due = stores().deadlines.overrides(doc);
    const auto it = due.find(user);
    return it == due.end() ? "" : base::FormatDueDateInput(it->second);
  }
  // Members are added through the store, not through a page, and the id is returned for use in
  // form fields. An empty list creates the group alone.
  std::string group(const std::string& name, const std::vector<std::string>& members) {
    const std::string id = stores().groups.create(name).ID;
    if (!members.empty()) stores().groups.addMembers(id, members);
    return id;
  }
};

// The picker posts "was" for boxes ticked when the page was shown and "user_ids" for boxes ticked
// now. An id only in "was" is removed, one only in "user_ids" is added, and one in both or neither
// is left alone. Each step starts from the assignments the previous one left, so the order of the
// steps matters to the expected counts.
TEST_F(BulkTest, PickerChangesOnlyTheRowsWhoseBoxChangedAndNeverWhatTheFilterHid) {
  start();
  Browser b = adminBrowser();
  const std::string doc = createDocument("Policy", "policy");
  const std::string ann = createUser("Ann", "ann@example.org"), bob = createUser("Bob", "bob@example.org"),
                    cid = createUser("Cid", "cid@example.org"), dan = createUser("Dan", "dan@example.org");
  const std::string sales = group("Sales", {ann, bob});
  assign(doc, ann);
  assign(doc, cid);

  // A search shows the matching people only, says how many assigned people it hides, and an
  // unassigned row says so rather than "Never viewed".
  std::string page = b.Get("/admin/documents/" + doc + "/assign?q=BO").body();
  EXPECT_TRUE(contains(page, "value=\"" + bob + "\"")) << page;
  EXPECT_FALSE(contains(page, "value=\"" + ann + "\""));
  EXPECT_TRUE(contains(page, "Not assigned"));
  // Ann and Cid are assigned but do not match "BO", so both selected people are hidden; Bob is the
  // one person shown of the four.
  EXPECT_TRUE(contains(page, ">2</strong> selected (2 of them not shown here) · 1 of 4 people shown")) << page;
  page = b.Get("/admin/documents/" + doc + "/assign?group=" + sales).body();
  // The group filter goes by membership, not by assignment: Bob appears although he is not
  // assigned yet, and Cid, who is assigned, does not.
  EXPECT_TRUE(contains(page, "value=\"" + ann + "\"") && contains(page, "value=\"" + bob + "\""));
  EXPECT_FALSE(contains(page, "value=\"" + cid + "\""));

  // Meanwhile someone else assigns Dan; the search view's save adds Bob and touches nobody else.
  assign(doc, dan);
  // Bob's box was not ticked before, so no "was" is sent for him and he counts as added. Ann, Cid
  // and Dan appear in neither list and so keep their assignments.
  EXPECT_EQ(flash(b, pick(b, doc, {{"q", "bo"}, {"user_ids", bob}})), "Assignments updated: 1 added, 0 removed");
  EXPECT_EQ(assigned(doc), (std::set<std::string>{ann, bob, cid, dan}));

  // The group view unticks Ann: only she goes, and a due date given applies to nobody new.
  EXPECT_EQ(flash(b, pick(b, doc, {{"was", ann}, {"was", bob}, {"user_ids", bob}, {"due_date", "2031-01-31"}})),
            "Assignments updated: 0 added, 1 removed");
  EXPECT_EQ(assigned(doc), (std::set<std::string>{bob, cid, dan}));
  // Bob is in both lists, so he is not newly assigned and the posted date passes him by.
  EXPECT_EQ(ownDue(doc, bob), "");

  // Those the save assigns get the selection's due date; someone archived since the page was
  // shown is left out, and said to be.
  const std::string eve = createUser("Eve");
  // Archiving Eve before the post stands in for a colleague doing so while the picker was open.
  ASSERT_TRUE(stores().users.archive(eve));
  EXPECT_EQ(flash(b, pick(b, doc, {{"user_ids", ann}, {"user_ids", eve}, {"due_date", "2031-01-31"}})),
            "Assignments updated: 1 added, 0 removed; 1 person no longer active left out");
  EXPECT_EQ(ownDue(doc, ann), "2031-01-31");
  EXPECT_EQ(ownDue(doc, cid), "");

  // A date that is not one changes nothing and shows the form again as it was posted.
  const Reply r = pick(b, doc, {{"q", "a"}, {"was", ann}, {"user_ids", bob}, {"due_date", "31/01/2031"}});
  // The form comes back in this very response instead of after a redirect, so the checks read
  // r.body() and not a flash.
  EXPECT_EQ(r.result_int(), 422);
  EXPECT_TRUE(contains(r.body(), "Due dates must be dates such as 2025-03-31"));
  EXPECT_TRUE(contains(r.body(), "value=\"31/01/2031\""));
  EXPECT_TRUE(contains(r.body(), "value=\"a\""));
  // The closing bracket straight after the value shows that no checked attribute follows it.
  EXPECT_TRUE(contains(r.body(), "value=\"" + ann + "\">")) << "Ann's box as posted: unticked";
  // Ann is in "was" but not in "user_ids", so a valid date would have removed her. Her presence
  // here shows the bad date stopped the whole save.
  EXPECT_EQ(assigned(doc), (std::set<std::string>{ann, bob, cid, dan}));
}

TEST_F(BulkTest, SeveralGroupsAssignOnceEachWithOneDueDateAndLeaveTogether) {
  start();
  Browser b = adminBrowser();
  const std::string doc = createDocument("Policy", "policy");
  const std::string ann = createUser("Ann"), bob = createUser("Bob"), cid = createUser("Cid");
  // Bob belongs to both groups, so together they hold three people, not four. With Ann assigned
  // beforehand, the assign below adds two: Bob and Cid.
  const std::string sales = group("Sales", {ann, bob}), support = group("Support", {bob, cid});
  assign(doc, ann);
  const std::string path = "/admin/documents/" + doc + "/assign/group";

  EXPECT_EQ(flash(b, post(b, path, {{"group_id", sales}, {"group_id", support}, {"action", "assign"}, {"due_date", "2031-02-28"}})),
            "Assigned 2 recipients of Sales and Support");
  EXPECT_EQ(assigned(doc), (std::set<std::string>{ann, bob, cid}));
  EXPECT_EQ(ownDue(doc, ann), "") << "already assigned: left as it was";
  EXPECT_EQ(ownDue(doc, bob), "2031-02-28");
  EXPECT_EQ(ownDue(doc, cid), "2031-02-28");

  const Reply bad = post(b, path, {{"group_id", sales}, {"action", "assign"}, {"due_date", "soon"}, {"live", "on"}});
  EXPECT_EQ(bad.result_int(), 422);
  EXPECT_TRUE(contains(bad.body(), "value=\"soon\""));
  EXPECT_TRUE(contains(bad.body(), "value=\"" + sales + "\" checked"));
  // The rejected post also asked for a live assignment, so this checks that the link to the group
  // was not stored either.
  EXPECT_TRUE(stores().groups.liveGroups(doc).empty());

  // Three are removed because Ann goes too: removal follows current membership, even though she
  // was assigned directly and not through a group.
  EXPECT_EQ(flash(b, post(b, path, {{"group_id", sales}, {"group_id", support}, {"action", "remove"}})),
            "Removed 3 recipients of Sales and Support; their acknowledgments are kept");
  EXPECT_TRUE(assigned(doc).empty());
  // A missing group is reported by a redirect with an error flash, unlike the bad date above,
  // which shows the form again with status 422.
  EXPECT_EQ(flash(b, post(b, path, {{"action", "assign"}}), "error"), "Choose a group");
}

TEST_F(BulkTest, ThePickerSavesMoreTicksThanAThousandFormParts) {
  start();
  Browser b = adminBrowser();
  const std::string doc = createDocument("All hands", "all-hands");
  Fields ticks;
  // The ids are collected while the rows are inserted, so each tick names a real active user. With
  // the token and the picker mark the form has 1502 parts.
  application->DB().transaction([&](db::Connection& c) {
    for (int i = 0; i < 1500; ++i) {
      const std::string id = base::NewUUID();
      c.exec("INSERT INTO users (id, name) VALUES (?, ?)", id, "user " + std::to_string(i));
      ticks.emplace_back("user_ids", id);
    }
  });
  EXPECT_EQ(flash(b, pick(b, doc, ticks)), "Assignments updated: 1500 added, 0 removed");
  EXPECT_EQ(assigned(doc).size(), 1500u);
}

TEST_F(BulkTest, StatusPageRemindsUnassignsAndDatesTheSelection) {
  // The hook address is on the local machine, so no delivery can leave it. The test looks at the
  // outbox and the counters, not at a delivered message.
  start("slack_webhook_url: http://127.0.0.1:9/hook\n");
  Browser b = adminBrowser();
  const std::string doc = createDocument("Policy", "policy");
  const std::string ann = createUser("Ann"), bob = createUser("Bob"), cid = createUser("Cid"), dan = createUser("Dan");
  for (const auto& u : {ann, bob, cid, dan}) assign(doc, u);
  acknowledge(doc, bob);
  const std::string path = "/admin/documents/" + doc + "/recipients";
  const auto reminders = [&](const std::string& user) {
    // A null counter reads as 0, so a recipient without reminders can be compared like the others.
    return sql().scalar("SELECT coalesce(reminders_sent, 0) FROM assignments WHERE document_id = ? AND user_id = ?", doc, user);
  };

  EXPECT_EQ(flash(b, post(b, path, {{"action", "remind"}, {"user_ids", ann}, {"user_ids", bob}})),
            "Reminder queued for 1 recipient; 1 already acknowledged");
  EXPECT_EQ(reminders(ann), 1);
  EXPECT_EQ(reminders(bob), 0);
  EXPECT_EQ(sql().scalar("SELECT count(*) FROM outbox WHERE kind = 'reminder' AND user_id = ?", ann), 1);

  // "All matching" takes the page's colour and search, not the boxes.
  EXPECT_EQ(flash(b, post(b, path, {{"action", "due"}, {"scope", "matching"}, {"status", "red"}, {"due_date", "2031-03-31"}})),
            "Due date set to " + base::FormatDueDate(*base::ParseDueDate("2031-03-31")) + " for 3 recipients");
  // Red matches Ann, Cid and Dan, who have neither opened nor acknowledged the document, which
  // makes the 3 in the message. No user_ids were sent.
  EXPECT_EQ(ownDue(doc, ann), "2031-03-31");
  EXPECT_EQ(ownDue(doc, bob), "") << "green: not matched";
  // An empty date is a valid request here and clears the override, while text that is not a date
  // is refused at the end of this test.
  EXPECT_EQ(flash(b, post(b, path, {{"action", "due"}, {"user_ids", ann}, {"due_date", ""}})),
            "Own due date cleared for 1 recipient; the document due date applies");
  EXPECT_EQ(ownDue(doc, ann), "");
  EXPECT_EQ(ownDue(doc, cid), "2031-03-31");

  // Someone unassigned since the page was shown is left out and counted; acknowledgments stay.
  stores().assignments.change(doc, {}, {dan}, std::nullopt);
  // Dan's assignment was just removed through the store, so of the two ids posted only Bob's still
  // has one to remove.
  EXPECT_EQ(flash(b, post(b, path, {{"action", "unassign"}, {"user_ids", bob}, {"user_ids", dan}})),
            "Unassigned 1 recipient; their acknowledgments are kept; 1 person no longer assigned left out");
  EXPECT_EQ(assigned(doc), (std::set<std::string>{ann, cid}));
  EXPECT_EQ(sql().scalar("SELECT count(*) FROM acknowledgments WHERE user_id = ?", bob), 1);

  EXPECT_EQ(flash(b, post(b, path, {{"action", "unassign"}}), "error"), "Select at least one recipient");
  EXPECT_EQ(flash(b, post(b, path, {{"action", "due"}, {"user_ids", ann}, {"due_date", "never"}}), "error"),
            "Due dates must be dates such as 2025-03-31");
}

TEST_F(BulkTest, UsersListArchivesGroupsAndTheArchiveRestoresASelection) {
  start();
  Browser b = adminBrowser();
  const std::string ann = createUser("Ann"), anna = createUser("Anna"), bob = createUser("Bob"), cid = createUser("Cid");
  const std::string sales = group("Sales", {bob});
  const std::string doc = createDocument("Policy", "policy");
  // The last argument makes the assignment live, so people who join Sales later get the document
  // too. Bob, already a member, gets it now.
  stores().groups.assignDocument(doc, sales, true);

  // Everyone the search matches joins, and the group's live document follows them.
  EXPECT_EQ(flash(b, post(b, "/admin/users/bulk", {{"action", "add-group"}, {"group_id", sales}, {"scope", "matching"}, {"q", "an"}})),
            "Added 2 users to Sales");
  // The search "an" matches Ann and Anna but neither Bob nor Cid, and Bob was in the group from
  // the start.
  EXPECT_EQ(stores().groups.memberIDs(sales), (std::unordered_set<std::string>{ann, anna, bob}));
  EXPECT_EQ(assigned(doc), (std::set<std::string>{ann, anna, bob}));
  EXPECT_EQ(flash(b, post(b, "/admin/users/bulk", {{"action", "remove-group"}, {"group_id", sales}, {"user_ids", bob}})),
            "Removed 1 user from Sales; what the group assigned them stays");
  // A well-formed id that belongs to no group gets the same message as choosing none.
  EXPECT_EQ(flash(b, post(b, "/admin/users/bulk", {{"action", "add-group"}, {"group_id", base::NewUUID()}, {"user_ids", bob}}), "error"),
            "Choose a group");

  ASSERT_TRUE(stores().users.archive(cid));
  // The reply is kept rather than passed to flash() because its Location is checked first. Cid is
  // already archived, so of three ids two are archived and one is left out.
  const Reply r = post(b, "/admin/users/bulk", {{"action", "archive"}, {"user_ids", ann}, {"user_ids", bob}, {"user_ids", cid}, {"q", "a"}, {"page", "2"}});
  EXPECT_EQ(header(r, "Location"), "/admin/users?q=a&page=2") << "back where the action was taken";
  EXPECT_EQ(flashText(b.Get("/admin/users").body(), "success"),
            "Archived 2 users; 1 user was changed meanwhile and left out. Their acknowledgment history is preserved "
            "under Archive.");
  EXPECT_EQ(stores().users.activeIDs(), (std::unordered_set<std::string>{anna}));

  // Ann and Cid are archived and come back; Anna is active and so counts as left out. Bob was not
  // selected and stays archived, which the next check relies on.
  EXPECT_EQ(flash(b, post(b, "/admin/users/bulk", {{"action", "restore"}, {"user_ids", ann}, {"user_ids", cid}, {"user_ids", anna}})),
            "Restored 2 users; 1 user was changed meanwhile and left out");
  EXPECT_EQ(stores().users.activeIDs(), (std::unordered_set<std::string>{ann, anna, cid}));
  EXPECT_EQ(flash(b, post(b, "/admin/users/bulk", {{"action", "archive"}}), "error"), "Select at least one user");
}

TEST_F(BulkTest, GroupPageFindsAndAddsPeopleNotYetMembers) {
  start();
  Browser b = adminBrowser();
  const std::string ann = createUser("Ann", "ann@example.org"), bob = createUser("Bob", "bob@example.org");
  const std::string sales = group("Sales", {ann});
  const std::string page = b.Get("/admin/groups/" + sales + "/edit?q=example").body();
  // "example" matches both addresses, so Ann's absence below comes from her membership and not
  // from the search.
  EXPECT_TRUE(contains(page, "value=\"" + bob + "\"")) << page;
  EXPECT_FALSE(contains(page, "value=\"" + ann + "\"")) << "already a member";
  EXPECT_TRUE(contains(page, "1 person not in the group match"));

  // Ann is posted although the page does not offer her, as if she had joined meanwhile. She is
  // counted separately and the membership stays free of duplicates.
  EXPECT_EQ(flash(b, post(b, "/admin/groups/" + sales + "/members", {{"user_ids", bob}, {"user_ids", ann}, {"q", "example"}})),
            "Added 1 person to Sales; 1 already belonged to it");
  EXPECT_EQ(stores().groups.memberIDs(sales), (std::unordered_set<std::string>{ann, bob}));
  EXPECT_EQ(flash(b, post(b, "/admin/groups/" + sales + "/members", {}), "error"), "Select at least one person");
  // An unknown group in the address is a 404, whereas the users list reports one in a form field
  // with an error flash.
  EXPECT_EQ(post(b, "/admin/groups/" + base::NewUUID() + "/members", {{"user_ids", bob}}).result_int(), 404);
}

TEST_F(BulkTest, DocumentsListFiltersByNameTypeAndDueDate) {
  start();
  Browser b = adminBrowser();
  const std::string ann = createUser("Ann");
  const std::string late = createDocument("Late policy", "late"), soon = createDocument("Soon policy", "soon"),
                    code = createDocument("Code of conduct", "conduct");
  // The third document gets neither a recipient nor a due date, so it should drop out of both due
  // date filters.
  for (const auto& d : {late, soon}) assign(d, ann);
  // Dates are set relative to now, so the overdue and this-week cases hold on whatever day the
  // test runs.
  stores().deadlines.setForDocument(late, {base::Now() - std::chrono::days(2), {}});
  stores().deadlines.setForDocument(soon, {base::Now() + std::chrono::days(3), {}});
  // Each case pairs a query with the slugs that should be listed. The last one shows that an
  // unknown due value filters nothing.
  const struct {
    std::string query;
    std::set<std::string> shown;
  } cases[] = {
      {"", {"late", "soon", "conduct"}},
      {"?q=POLICY", {"late", "soon"}},
      {"?q=conduct", {"conduct"}},
      {"?due=overdue", {"late"}},
      {"?due=week", {"soon"}},
      {"?type=upload", {}},
      {"?type=link&due=nonsense", {"late", "soon", "conduct"}},
  };
  for (const auto& c : cases) {
    const std::string page = b.Get("/admin/documents" + c.query).body();
    // All three slugs are tried for each query, so a document listed wrongly fails as surely as
    // one missing. The "<" after the slug ends the match there, so a longer slug would not count.
    for (const std::string slug : {"late", "soon", "conduct"}) {
      EXPECT_EQ(contains(page, "Slug: " + slug + "<"), c.shown.contains(slug)) << c.query << " " << slug;
    }
    // The notice must appear for the empty result, here the upload filter, and must be absent
    // whenever something is listed.
    EXPECT_EQ(contains(page, "No documents match these filters."), c.shown.empty()) << c.query;
  }
  (void)code;
}

}  // namespace
}  // namespace veridy::server
