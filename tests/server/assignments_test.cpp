// Assign page, status page, dashboard and archive over HTTP.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <regex>
#include <set>
#include <vector>

#include "base/uuid.h"
#include "support/browser.h"

namespace veridy::server {
namespace {

using testing::Browser;
using testing::header;
using testing::Reply;
using testing::ServerTest;

class AssignmentsTest : public ServerTest {
 protected:
  std::string addUser(const std::string& name) { return createUser(name, name + "@example.org"); }
  std::string addDocument(const std::string& slug) {
    return createDocument("Doc " + slug, slug, "https://example.org/p.pdf");
  }
  // The assign form is multipart, as the browser sends it.
  Reply saveAssignments(Browser& b, const std::string& doc, const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string body;
    auto part = [&](const std::string& name, const std::string& value) {
      body += "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    };
    part("csrf_token", b.cookie("veridy_csrf"));
    for (const auto& [k, v] : fields) part(k, v);
    body += "--XyZ--\r\n";
    return b.Send("POST", "/admin/documents/" + doc + "/assign",
                  {{"Content-Type", "multipart/form-data; boundary=XyZ"}}, body);
  }
  std::set<std::string> assignedUsers(const std::string& doc) {
    std::set<std::string> out;
    sql().each("SELECT user_id FROM assignments WHERE document_id = ?", [&](const db::Row& r) { out.insert(r.text(0)); }, doc);
    return out;
  }
};

TEST_F(AssignmentsTest, SavingRewritesActiveUsersAndKeepsArchivedOnes) {
  start();
  Browser b = adminBrowser();
  const std::string doc = addDocument("policy");
  const std::string alice = addUser("Alice");
  const std::string bob = addUser("bob");
  const std::string carl = addUser("Carl");
  assign(doc, bob);
  assign(doc, carl);
  ASSERT_TRUE(stores().users.archive(carl));

  // A forged id and an archived user's id are ignored; duplicates count once.
  Reply r = saveAssignments(b, doc, {{"user_ids", alice}, {"user_ids", alice}, {"user_ids", carl}, {"user_ids", "nonsense"}});
  EXPECT_EQ(r.result_int(), 302);
  EXPECT_EQ(header(r, "Location"), "/admin/documents/" + doc + "/status");
  EXPECT_EQ(assignedUsers(doc), (std::set<std::string>{alice, carl}));
  EXPECT_NE(b.Get("/admin/documents/" + doc + "/status").body().find("Assignments updated"), std::string::npos);

  // "Assign all" wins over the checkboxes.
  saveAssignments(b, doc, {{"assign_all", "on"}});
  EXPECT_EQ(assignedUsers(doc), (std::set<std::string>{alice, bob, carl}));

  // Nothing checked: only the archived user's assignment stays.
  saveAssignments(b, doc, {});
  EXPECT_EQ(assignedUsers(doc), (std::set<std::string>{carl}));
}

TEST_F(AssignmentsTest, AssignAllCoversMoreRecipientsThanOneStatementCanBind) {
  start();
  Browser b = adminBrowser();
  const std::string doc = addDocument("all-hands");
  // One transaction for 7000 rows: the store commits each user alone, which takes tens of seconds.
  application->DB().transaction([&](db::Connection& c) {
    for (int i = 0; i < 7000; ++i) {
      c.exec("INSERT INTO users (id, name) VALUES (?, ?)", base::NewUUID(), "user " + std::to_string(i));
    }
  });
  EXPECT_EQ(saveAssignments(b, doc, {{"assign_all", "on"}}).result_int(), 302);
  EXPECT_EQ(sql().scalar("SELECT count(*) FROM assignments WHERE document_id = ?", doc), 7000);
}

TEST_F(AssignmentsTest, StatusShowsColoursTimesAndFreshLinks) {
  start();
  Browser b = adminBrowser();
  const std::string doc = addDocument("handbook");
  const std::string red = addUser("Rita");
  const std::string yellow = addUser("yann");
  const std::string green = addUser("Gina");
  const std::string gone = addUser("Zed");
  for (const auto& u : {red, yellow, green, gone}) assign(doc, u);
  ASSERT_TRUE(stores().users.archive(gone));
  // The page shows these times, so they are set in the past; the stores record only the present.
  sql().exec("INSERT INTO access_logs (id, document_id, user_id, ip, user_agent, accessed_at) VALUES (?, ?, ?, 'x', 'y', '2025-03-05 15:07:00+00:00')",
             base::NewUUID(), doc, yellow);
  // yann also downloaded the document itself.
  sql().exec("INSERT INTO file_openings (id, document_id, user_id, ip, user_agent, opened_at) VALUES (?, ?, ?, 'x', 'y', '2025-03-05 15:09:00+00:00')",
             base::NewUUID(), doc, yellow);
  // Acknowledged without any recorded opening: green, no last access.
  sql().exec("INSERT INTO acknowledgments (id, document_id, user_id, acknowledged_at) VALUES (?, ?, ?, '2025-03-06 09:30:00+00:00')",
             base::NewUUID(), doc, green);

  const std::string page = b.Get("/admin/documents/" + doc + "/status").body();
  EXPECT_NE(page.find("Mar 5, 2025 3:07 PM"), std::string::npos);
  EXPECT_NE(page.find("Mar 6, 2025 9:30 AM"), std::string::npos);
  EXPECT_NE(page.find("badge-success\">Acknowledged"), std::string::npos);
  EXPECT_NE(page.find("badge-warning\">Viewed"), std::string::npos);
  EXPECT_NE(page.find("badge-error\">Not Started"), std::string::npos);
  EXPECT_NE(page.find("archived</span>"), std::string::npos);
  // Each missing value is one dash, and a row that has a value shows no dash for it:
  // Rita 3, yann 1, Gina 2, Zed 4 (no link for an archived recipient).
  std::size_t dashes = 0;
  for (std::size_t at = page.find("—"); at != std::string::npos; at = page.find("—", at + 1)) ++dashes;
  EXPECT_EQ(dashes, 10u);
  EXPECT_NE(page.find("<th>Document Opened</th>"), std::string::npos);
  EXPECT_NE(page.find("Mar 5, 2025 3:09 PM"), std::string::npos);
  // Case-insensitive order: Gina, Rita, yann, Zed.
  EXPECT_LT(page.find("Gina"), page.find("Rita"));
  EXPECT_LT(page.find("Rita"), page.find("yann"));
  EXPECT_LT(page.find("yann"), page.find("Zed"));

  // One personal link per active recipient, none for the archived one, each a valid token.
  const std::regex link(R"re(href="http://127\.0\.0\.1/doc/handbook\?t=([A-Za-z0-9_-]+)")re");
  std::set<std::string> users;
  for (std::sregex_iterator it(page.begin(), page.end(), link), end; it != end; ++it) {
    users.insert(application->TokenManager().Parse((*it)[1].str()).UserID);
  }
  EXPECT_EQ(users, (std::set<std::string>{red, yellow, green}));
  EXPECT_NE(page.find("rel=\"noopener noreferrer\""), std::string::npos);
  EXPECT_NE(page.find("Notify Pending"), std::string::npos);
  // No longer than a page: no filter, no search.
  EXPECT_EQ(page.find("role=\"search\""), std::string::npos);
}

TEST_F(AssignmentsTest, LongStatusPageFiltersByColourAndSearches) {
  start();
  Browser b = adminBrowser();
  const std::string doc = addDocument("long");
  // 140 recipients "r 000" to "r 139": the first 10 acknowledged, the next 20 only opened.
  std::vector<std::string> ids;
  application->DB().transaction([&](db::Connection& c) {
    for (int i = 0; i < 140; ++i) {
      char name[8];
      std::snprintf(name, sizeof name, "r %03d", i);
      ids.push_back(base::NewUUID());
      c.exec("INSERT INTO users (id, name, email) VALUES (?, ?, ?)", ids.back(), name,
             std::string("p") + (name + 2) + "@example.org");
    }
  });
  stores().assignments.replaceActive(doc, std::set<std::string>(ids.begin(), ids.end()));
  for (int i = 0; i < 30; ++i) {
    if (i < 10) acknowledge(doc, ids[i]);
    else recordOpening(doc, ids[i]);
  }
  const std::string base = "/admin/documents/" + doc + "/status";
  const auto links = [](const std::string& page) {
    std::size_t n = 0;
    for (auto at = page.find(">Open Link<"); at != std::string::npos; at = page.find(">Open Link<", at + 1)) ++n;
    return n;
  };

  std::string page = b.Get(base).body();
  for (const char* label : {"All (140)", "Acknowledged (10)", "Viewed (20)", "Not Started (110)", "Page 1 of 2"}) {
    EXPECT_NE(page.find(label), std::string::npos) << label;
  }
  EXPECT_NE(page.find("aria-current=\"page\" href=\"" + base + "\""), std::string::npos);
  EXPECT_EQ(links(page), 100u);  // links are signed for the rows shown only
  EXPECT_EQ(links(b.Get(base + "?page=2").body()), 40u);

  page = b.Get(base + "?status=green").body();
  EXPECT_NE(page.find("10 recipients found"), std::string::npos);
  EXPECT_EQ(links(page), 10u);
  EXPECT_EQ(page.find("Viewed</span></td>"), std::string::npos);
  EXPECT_EQ(page.find("Not Started</span></td>"), std::string::npos);
  EXPECT_NE(page.find("Acknowledged</span></td>"), std::string::npos);

  // Colour and search together, by name or address; an unknown colour means all.
  page = b.Get(base + "?status=yellow&q=P015@").body();
  EXPECT_NE(page.find("1 recipient found"), std::string::npos);
  EXPECT_NE(page.find(">r 015<"), std::string::npos);
  EXPECT_NE(page.find("name=\"status\" value=\"yellow\""), std::string::npos);
  EXPECT_NE(b.Get(base + "?status=red&q=r%20005").body().find("No recipients match."), std::string::npos);
  EXPECT_NE(b.Get(base + "?status=purple").body().find("140 recipients<"), std::string::npos);
  // The pages of a filtered list keep the filter.
  page = b.Get(base + "?status=red").body();
  EXPECT_NE(page.find("href=\"" + base + "?status=red&amp;page=2\""), std::string::npos);
}

TEST_F(AssignmentsTest, ArchivedDocumentShowsHistoryOnly) {
  start();
  Browser b = adminBrowser();
  const std::string doc = addDocument("old");
  assign(doc, addUser("Ann"));
  ASSERT_TRUE(stores().documents.archive(doc));
  const std::string page = b.Get("/admin/documents/" + doc + "/status").body();
  EXPECT_NE(page.find("This document is archived."), std::string::npos);
  EXPECT_EQ(page.find("Notify All"), std::string::npos);
  EXPECT_EQ(page.find("/doc/old?t="), std::string::npos);
  EXPECT_NE(page.find("Ann"), std::string::npos);
  EXPECT_EQ(b.Get("/admin/documents/" + doc + "/assign").result_int(), 404);
  EXPECT_EQ(saveAssignments(b, doc, {{"assign_all", "on"}}).result_int(), 404);
}

TEST_F(AssignmentsTest, UnknownIdsAreNotFound) {
  start();
  Browser b = adminBrowser();
  for (const std::string& path : std::vector<std::string>{"/admin/documents/not-a-uuid/status",
                                                          "/admin/documents/" + base::NewUUID() + "/status",
                                                          "/admin/documents/123/assign"}) {
    EXPECT_EQ(b.Get(path).result_int(), 404) << path;
  }
  const std::string doc = addDocument("braced");
  EXPECT_EQ(b.Get("/admin/documents/{" + doc + "}/status").result_int(), 200);
}

TEST_F(AssignmentsTest, AssignPageListsInPlainTextOrderWithStates) {
  start();
  Browser b = adminBrowser();
  const std::string doc = addDocument("order");
  const std::string lower = addUser("alice");
  addUser("Bob");
  assign(doc, lower);
  const std::string page = b.Get("/admin/documents/" + doc + "/assign").body();
  EXPECT_LT(page.find(">Bob<"), page.find(">alice<"));  // upper case sorts first here
  EXPECT_NE(page.find("value=\"" + lower + "\" checked"), std::string::npos);
  EXPECT_NE(page.find("Never viewed"), std::string::npos);
  EXPECT_EQ(page.find("name=\"assign_all\" checked"), std::string::npos);
}

TEST_F(AssignmentsTest, DashboardCountsAndRecentActivity) {
  start();
  Browser b = adminBrowser();
  std::string page = b.Get("/admin").body();
  EXPECT_NE(page.find("No recent acknowledgments"), std::string::npos);
  EXPECT_NE(page.find("No recent notifications"), std::string::npos);

  const std::string doc = addDocument("d");
  const std::string ann = addUser("Ann");
  const std::string ben = addUser("Ben");
  assign(doc, ann);
  assign(doc, ben);
  acknowledge(doc, ann);
  recordNotification(doc, ben, "rocketchat");
  ASSERT_TRUE(stores().users.archive(ann));  // history stays
  // An archived document's pending recipients are no longer pending.
  const std::string gone = addDocument("gone");
  assign(gone, ben);
  ASSERT_TRUE(stores().documents.archive(gone));

  page = b.Get("/admin/").body();
  EXPECT_NE(page.find("Users:</span> <strong>1</strong>"), std::string::npos) << page;
  EXPECT_NE(page.find("Documents:</span> <strong>1</strong>"), std::string::npos);
  EXPECT_NE(page.find("Pending Acknowledgments:</span> <strong>1</strong>"), std::string::npos);
  // Events link to the document's status page, and to the user while the user is active.
  EXPECT_NE(page.find("<strong>Ann</strong> • <a href=\"/admin/documents/" + doc + "/status\">Doc d</a>"),
            std::string::npos);
  EXPECT_NE(page.find("<a href=\"/admin/users/" + ben + "/edit\">Ben</a> • <a href=\"/admin/documents/" + doc +
                      "/status\">Doc d</a>"),
            std::string::npos);
  // One progress row per active document.
  EXPECT_NE(page.find("value=\"0\" aria-label=\"Doc d: acknowledged\">0%</progress><span class=\"progress-percent\">0%"),
            std::string::npos);
  EXPECT_EQ(page.find("Doc gone"), std::string::npos);
  EXPECT_NE(page.find("Rocket.Chat"), std::string::npos);
  EXPECT_NE(page.find("nav-link active\" href=\"/admin\""), std::string::npos);
}

// The board's figures for a document and the status page they link to count the same people:
// acknowledged, overdue (a due date passed) and due this week, each by the due date in force
// (the recipient's own, else the document's); archived recipients count nowhere.
TEST_F(AssignmentsTest, TheBoardsFiguresLinkToExactlyTheRecipientsTheyCount) {
  start();
  Browser b = adminBrowser();
  const std::string doc = addDocument("handbook");
  const base::Time now = base::Now();
  const auto days = [&](int n) { return now + std::chrono::hours(24 * n); };
  store::DocumentDeadline deadline = stores().deadlines.forDocument(doc);
  deadline.DueAt = days(3);
  stores().deadlines.setForDocument(doc, deadline);
  std::map<std::string, std::string> ids;  // name → id
  for (const char* name : {"Ann", "Ben", "Cy", "Dee", "Eve", "Fay"}) ids[name] = addUser(name);
  std::set<std::string> everyone;
  for (const auto& [name, id] : ids) everyone.insert(id);
  stores().assignments.replaceActive(doc, everyone);
  stores().deadlines.setOverrides(doc, {{ids["Ben"], days(-1)},    // overdue
                                        {ids["Dee"], days(30)},    // not due yet
                                        {ids["Eve"], days(-2)},    // past, but acknowledged
                                        {ids["Fay"], days(-1)}});  // overdue, then archived
  acknowledge(doc, ids["Ann"]);
  acknowledge(doc, ids["Eve"]);
  ASSERT_TRUE(stores().users.archive(ids["Fay"]));
  // Cy is due with the document, this week. A second document without due dates.
  const std::string other = addDocument("other");
  assign(other, ids["Ann"]);

  const std::string page = b.Get("/admin").body();
  const std::string status = "/admin/documents/" + doc + "/status";
  EXPECT_NE(page.find("value=\"40\" aria-label=\"Doc handbook: acknowledged\">40%</progress>"), std::string::npos)
      << page;
  const struct {
    std::string link;
    std::set<std::string> shown;
  } figures[] = {
      {"<a href=\"" + status + "?status=green\">2 of 5 acknowledged</a>", {"Ann", "Eve"}},
      {"<a href=\"" + status + "?status=overdue\" class=\"progress-overdue\">1 overdue</a>", {"Ben"}},
      {"<a href=\"" + status + "?status=due-week\">1 due this week</a>", {"Cy"}},
  };
  for (const auto& f : figures) {
    EXPECT_NE(page.find(f.link), std::string::npos) << f.link;
    const std::string href = f.link.substr(9, f.link.find('"', 9) - 9);
    const std::string list = b.Get(href).body();
    for (const auto& [name, id] : ids) {
      const bool shown = list.find("<div class=\"font-medium\">" + name) != std::string::npos;
      EXPECT_EQ(shown, f.shown.contains(name)) << href << ": " << name;
    }
    // The tab of the filter is marked, with the same count.
    EXPECT_NE(list.find("aria-current=\"page\" href=\"" + href + "\""), std::string::npos) << href;
  }
  EXPECT_NE(b.Get(status + "?status=due-week").body().find("Due this week (1)"), std::string::npos);
  EXPECT_NE(b.Get(status + "?status=overdue").body().find("Overdue (1)"), std::string::npos);
  // The totals and the document without due dates.
  EXPECT_NE(page.find("Overdue:</span> <strong>1</strong>"), std::string::npos);
  EXPECT_NE(page.find("Due This Week:</span> <strong>1</strong>"), std::string::npos);
  EXPECT_NE(page.find("\">0 of 1 acknowledged</a> · <a href=\"/admin/documents/" + other +
                      "/status?status=overdue\">0 overdue</a>"),
            std::string::npos);
  // Without a filter a short list is shown whole, as it always was.
  const std::string plain = b.Get(status).body();
  EXPECT_EQ(plain.find("Recipients by status"), std::string::npos);
  EXPECT_NE(plain.find(">Fay"), std::string::npos);
}

TEST_F(AssignmentsTest, ArchiveListsNewestFirstWithCounts) {
  start();
  Browser b = adminBrowser();
  const std::string older = addDocument("older");
  const std::string newer = addDocument("newer");
  const std::string user = addUser("Uma");
  acknowledge(newer, user);
  ASSERT_TRUE(stores().users.archive(user));
  // Archived a month apart rather than microseconds apart; the store archives at the present.
  sql().exec("UPDATE documents SET deleted_at = '2025-01-01 00:00:00+00:00' WHERE id = ?", older);
  sql().exec("UPDATE documents SET deleted_at = '2025-02-01 00:00:00+00:00' WHERE id = ?", newer);
  const std::string page = b.Get("/admin/archive").body();
  EXPECT_LT(page.find("Doc newer"), page.find("Doc older"));
  EXPECT_NE(page.find("0 recorded"), std::string::npos);
  EXPECT_NE(page.find("1 recorded"), std::string::npos);
  EXPECT_NE(page.find("/admin/users/" + user + "/purge"), std::string::npos);
  EXPECT_NE(page.find("Permanently delete this document AND its entire acknowledgment history? This cannot be undone."), std::string::npos);
}

}  // namespace
}  // namespace veridy::server
