// Due dates from the back office: set on the document form and per recipient on the assign
// page; overdue recipients stand out on the status page, the documents list and the
// dashboard; a past due date is taken with a warning; nonsense is refused and changes nothing.

#include <gtest/gtest.h>

#include "base/due_date.h"
#include "support/browser.h"

namespace veridy::server {
namespace {

using namespace std::chrono;
using testing::Browser;
using testing::flashText;
using testing::header;
using testing::Reply;
using testing::ServerTest;

// A day relative to now, written as the date field expects it, so the tests do not age: days(-3)
// is always past and days(3) always ahead.
std::string dateIn(days offset) {
  return base::FormatDueDateInput(base::Now() + offset);
}

class DueDatesTest : public ServerTest {
 protected:
  // Posts the form for a new link document. Inserting into a map leaves existing keys alone, so a
  // caller's field wins over the default of the same name.
  Reply createWith(Browser& b, const std::string& slug, std::map<std::string, std::string> fields) {
    fields.insert({{"friendly_name", "Doc " + slug},
                   {"link_slug", slug},
                   {"type", "link"},
                   {"link_target", "https://example.org/p.pdf"}});
    return b.PostMultipart("/admin/documents", fields);
  }
  // The document must exist and be active; there is no result to fall back on.
  std::string idOf(const std::string& slug) {
    return stores().documents.findActiveBySlug(slug).value().ID;
  }
  // The form repeats user_ids once for each recipient, which a map of fields could not hold. The
  // fields therefore come as a list of pairs, and the multipart body is built by hand.
  Reply saveAssignments(Browser& b, const std::string& doc,
                        const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string body;
    // Each part is the boundary line, its header, an empty line and the value, with CRLF
    // throughout. A value must not contain the boundary itself.
    auto part = [&](const std::string& name, const std::string& value) {
      body +=
          "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    };
    // The form's token is the value of the CSRF cookie, so the browser must already hold one.
    part("csrf_token", b.cookie("veridy_csrf"));
    for (const auto& [k, v] : fields) part(k, v);
    // The two hyphens after the boundary mark the end of the body.
    body += "--XyZ--\r\n";
    return b.Send("POST", "/admin/documents/" + doc + "/assign",
                  {{"Content-Type", "multipart/form-data; boundary=XyZ"}}, body);
  }
  static std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }
};

// Three recipients cover the three outcomes: Ann falls under the document's past date, Bob has a
// later date of his own, and Cid is done. Only Ann may count as overdue.
TEST_F(DueDatesTest, APastDueDateIsTakenWithAWarningAndMarksThePendingOverdueEverywhere) {
  start();
  Browser b = adminBrowser();
  const std::string ann = createUser("Ann"), bob = createUser("Bob"), cid = createUser("Cid");
  Reply r = createWith(b, "late", {{"due_date", dateIn(days(-3))}});
  ASSERT_EQ(r.result_int(), 302);
  // A past date does not stop the creation, so the page that follows carries the success message
  // and the warning together.
  const std::string assign = b.Get(header(r, "Location")).body();
  EXPECT_EQ(flashText(assign, "success"), "Document created. Assign recipients next.");
  EXPECT_EQ(flashText(assign, "error"),
            "The due date has already passed: every pending recipient is now overdue");
  const std::string late = idOf("late");
  // Bob has a date of his own, still ahead; Cid has acknowledged.
  ASSERT_EQ(saveAssignments(b, late,
                            {{"user_ids", ann},
                             {"user_ids", bob},
                             {"user_ids", cid},
                             {"due_" + bob, dateIn(days(3))}})
                .result_int(),
            302);
  // Acknowledged after the due date, which still takes Cid out of the overdue count.
  acknowledge(late, cid);

  const std::string status = b.Get("/admin/documents/" + late + "/status").body();
  EXPECT_EQ(count(status, "<span class=\"badge badge-overdue\">Overdue</span>"), 2u)
      << "one in the legend, one for Ann";
  EXPECT_NE(status.find("1 overdue"), std::string::npos);
  EXPECT_NE(status.find("Due " + base::FormatDueDate(base::Now() + days(3))), std::string::npos);
  EXPECT_NE(b.Get("/admin/documents").body().find("1 overdue"), std::string::npos);
  const std::string dashboard = b.Get("/admin").body();
  EXPECT_NE(dashboard.find("Overdue:</span> <strong>1</strong>"), std::string::npos) << dashboard;
  // This one is Bob, whose own date is three days ahead.
  EXPECT_NE(dashboard.find("Due This Week:</span> <strong>1</strong>"), std::string::npos);
  // The assign page shows Bob's own date.
  EXPECT_NE(b.Get("/admin/documents/" + late + "/assign")
                .body()
                .find("Own due date " + base::FormatDueDate(*base::ParseDueDate(dateIn(days(3))))),
            std::string::npos);

  // Clearing the document's due date ends every overdue mark but Bob's own date stays.
  r = b.PostMultipart("/admin/documents/" + late, {{"friendly_name", "Doc late"},
                                                   {"link_slug", "late"},
                                                   {"link_target", "https://example.org/p.pdf"}});
  ASSERT_EQ(r.result_int(), 302);
  // With the date gone there is nothing to warn about.
  EXPECT_EQ(flashText(b.Get("/admin/documents").body(), "error"), "");
  // Only the badge in the legend is left: Ann no longer has a date to miss.
  EXPECT_EQ(count(b.Get("/admin/documents/" + late + "/status").body(), "badge-overdue\">Overdue"),
            1u);
}

TEST_F(DueDatesTest, NonsenseIsRefusedWithAClearMessageAndChangesNothing) {
  start();
  Browser b = adminBrowser();
  struct Case {
    std::map<std::string, std::string> fields;
    std::string message;
  };
  // Each value breaks one rule: the wrong notation, a day that 2025 lacks because it is no leap
  // year, 0 and -1 below the least value of 1, a fraction, and 400 above the limit of 365.
  const std::vector<Case> cases = {
      {{{"due_date", "31/03/2025"}}, "Due date must be a date such as 2025-03-31"},
      {{{"due_date", "2025-02-29"}}, "Due date must be a date such as 2025-03-31"},
      {{{"reminders", "on"}, {"reminder_every_days", "0"}},
       "Reminder interval must be a whole number of days from 1 to 365"},
      {{{"reminders", "on"}, {"reminder_every_days", "1.5"}},
       "Reminder interval must be a whole number of days from 1 to 365"},
      {{{"reminders", "on"}, {"reminder_max", "-1"}},
       "Maximum number of reminders must be a whole number from 1 to 50"},
      {{{"reminders", "on"}, {"reminder_lead_days", "400"}},
       "Reminders must start from 0 to 365 days before the due date"},
  };
  // The same slug serves for every case because none of them may create a document.
  for (const Case& c : cases) {
    const Reply r = createWith(b, "refused", c.fields);
    // A refused new document gets the form back with the message, status 200, where success would
    // redirect.
    EXPECT_EQ(r.result_int(), 200) << c.message;
    EXPECT_NE(r.body().find(c.message), std::string::npos) << c.message;
    EXPECT_FALSE(stores().documents.findActiveBySlug("refused")) << c.message;
  }

  // On the edit form and the assign page, the refusal keeps what was stored.
  ASSERT_EQ(createWith(b, "kept", {{"due_date", dateIn(days(10))}}).result_int(), 302);
  const std::string kept = idOf("kept");
  const std::string ann = createUser("Ann");
  Reply r =
      b.PostMultipart("/admin/documents/" + kept, {{"friendly_name", "Renamed"},
                                                   {"link_slug", "kept"},
                                                   {"link_target", "https://example.org/p.pdf"},
                                                   {"reminders", "on"},
                                                   {"reminder_every_days", "999"}});
  // The edit form answers a refusal with a redirect, so the message is read from the page it leads
  // to.
  EXPECT_EQ(flashText(b.Get(header(r, "Location")).body(), "error"),
            "Reminder interval must be a whole number of days from 1 to 365");
  // The new name was valid by itself, but the interval of 999 refuses the whole form, so the old
  // name stays.
  EXPECT_EQ(stores().documents.findActive(kept)->FriendlyName, "Doc kept");
  // The refused form had no due_date, which clears the date when an edit is accepted, so the date
  // still being there proves that nothing was applied.
  EXPECT_EQ(stores().deadlines.forDocument(kept).DueAt.has_value(), true);

  r = saveAssignments(b, kept, {{"user_ids", ann}, {"due_" + ann, "tomorrow"}});
  EXPECT_EQ(header(r, "Location"), "/admin/documents/" + kept + "/assign");
  EXPECT_EQ(flashText(b.Get(header(r, "Location")).body(), "error"),
            "Due dates must be dates such as 2025-03-31");
  // Ann herself was a valid choice, but one bad date refuses the whole page and she is not
  // assigned without it.
  EXPECT_EQ(sql().scalar("SELECT count(*) FROM assignments WHERE document_id = ?", kept), 0);
}

}  // namespace
}  // namespace veridy::server
