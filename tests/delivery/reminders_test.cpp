// Automatic reminders over a fake clock: the rule as a table of moments, then the runner
// against the database at chosen moments, with the queue's drop of reminders nobody needs any
// more. Nothing sleeps: every moment is passed in.

#include "delivery/reminders.h"

#include <gtest/gtest.h>

#include "delivery/outbox_queue.h"
#include "notifier/http_peer.h"
#include "notifier/webhook.h"
#include "store/outbox.h"
#include "support/delivery_fixture.h"

namespace veridy::delivery {
namespace {

using namespace std::chrono;
using veridy::testing::DatabaseTest;
using veridy::testing::HttpPeer;

// Fixed start for the rule table alone. The runner tests take base::Now() instead, because what
// they store, such as assignments and publications, is stamped as it happens and the moments
// passed to runDue must lie relative to that.
const base::Time kT0 = sys_days{2025y / March / 1} + 9h;

// With the due date on day 10 and a lead of 2 days, the first reminder falls on day 8 and the
// second, 3 days later, on day 11, one day past the due date. The rows one second earlier pin both
// boundaries as inclusive.
TEST(ReminderRuleTest, WhenAReminderIsDue) {
  const store::ReminderPlan on{true, 3, 2, 2};  // every 3 days, at most 2, from 2 days before
  const base::Time due = kT0 + days(10);
  // An empty due means the document has no deadline, and an empty last means nobody has been
  // reminded yet, so it goes with sent = 0.
  struct Case {
    const char* what;
    store::ReminderPlan plan;
    std::optional<base::Time> due;
    std::int64_t sent;
    std::optional<base::Time> last;
    base::Time now;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"plan off", {false, 3, 2, 2}, due, 0, std::nullopt, due, false},
      {"before the lead time", on, due, 0, std::nullopt, due - days(2) - 1s, false},
      {"at the lead time", on, due, 0, std::nullopt, due - days(2), true},
      {"an interval not yet passed", on, due, 1, due - days(2), due + days(1) - 1s, false},
      {"an interval passed, past the due date", on, due, 1, due - days(2), due + days(1), true},
      {"at most Max", on, due, 2, due + days(1), due + days(30), false},
      {"a lead time longer than the wait", {true, 3, 2, 30}, due, 0, std::nullopt, kT0, true},
      {"no due date: one interval after the assignment", on, std::nullopt, 0, std::nullopt,
       kT0 + days(3), true},
      {"no due date: not before", on, std::nullopt, 0, std::nullopt, kT0 + days(3) - 1s, false},
  };
  for (const Case& c : cases) {
    store::ReminderCandidate candidate;
    candidate.Plan = c.plan;
    candidate.DueAt = c.due;
    // Every row is assigned at kT0. This decides the rows without a due date, and the 30-day lead,
    // whose start would lie 20 days before the assignment.
    candidate.AssignedAt = kT0;
    candidate.RemindersSent = c.sent;
    candidate.LastRemindedAt = c.last;
    EXPECT_EQ(store::reminderDue(candidate, c.now), c.expected) << c.what;
  }
}

class RemindersTest : public DatabaseTest {
 protected:
  // The condition is pasted into the SQL as it stands, so callers quote their own values; "true"
  // counts the whole outbox.
  std::int64_t rows(const std::string& where) {
    return database().acquire()->scalar("SELECT count(*) FROM outbox WHERE " + where);
  }
  // The provider captures the shared pointer by value, so the dispatcher lives as long as the
  // runner. Passing nullptr stands for a service with no channel configured.
  Reminders runner(std::shared_ptr<const notifier::Dispatcher> dispatcher) {
    return Reminders(
        database_, [dispatcher] { return dispatcher; },
        [](const store::ReminderCandidate& c,
           const notifier::Dispatcher&) -> std::optional<notifier::Message> {
          // The last field ends up in chat_text and in the posted body, so carrying the user's
          // name there lets a test tell whose reminder it is looking at.
          return notifier::Message{"Reminder: " + c.Document.FriendlyName, "", "",
                                   "remind " + c.User.Name};
        });
  }
};

TEST_F(RemindersTest, PendingRecipientsAreRemindedOnScheduleUntilTheMaximum) {
  HttpPeer slack;
  auto dispatcher = notifier::NewDispatcher({notifier::NewSlackNotifier(slack.url("/hook"))});
  const std::string doc = createDocument("Policy", "policy");
  const std::string ann = createUser("ann"), bob = createUser("bob"), cid = createUser("cid");
  for (const auto& u : {ann, bob, cid}) assign(doc, u);
  const base::Time due = base::Now() + days(5);
  // Every 2 days, at most 2, from 3 days before the due date: the moments that matter below are
  // due - 3 days and due - 1 day.
  stores_.deadlines.setForDocument(doc, {due, {true, 2, 2, 3}});
  // Acknowledged before the first run, so cid must never get a row, and each round counts two
  // recipients instead of three.
  acknowledge(doc, cid);

  Reminders reminders = runner(dispatcher);
  EXPECT_EQ(reminders.runDue(due - days(4)), 0);
  EXPECT_EQ(reminders.runDue(due - days(3)), 2);
  EXPECT_EQ(rows("kind = 'reminder' AND status = 'queued' AND chat_text = 'remind ann'"), 1);
  EXPECT_EQ(rows("kind = 'reminder' AND user_id = '" + cid + "'"), 0);
  // Taken again an hour later, as after a restart: nothing twice.
  EXPECT_EQ(reminders.runDue(due - days(3) + hours(1)), 0);
  EXPECT_EQ(reminders.runDue(due - days(1)), 2);
  EXPECT_EQ(reminders.runDue(due + days(10)), 0) << "at most two";
  // Two recipients times two rounds. Nothing is delivered in this test, so the queued rows stay
  // and can be counted.
  EXPECT_EQ(rows("kind = 'reminder'"), 4);

  // Without any channel nothing is queued, and nothing counted.
  const std::string late = createDocument("Late", "late");
  assign(late, ann);
  stores_.deadlines.setForDocument(late, {due, {true, 2, 2, 3}});
  // The same moment is run twice, first without a channel. Had the first run counted a reminder,
  // the 2-day interval would hold back the second and it would return 0. Ann and bob have used up
  // their two for the first document, so the 1 is for the new one.
  EXPECT_EQ(runner(nullptr).runDue(due), 0);
  EXPECT_EQ(reminders.runDue(due), 1);
}

TEST_F(RemindersTest, AQueuedReminderIsDroppedOnceItsRecipientAcknowledgedOrWasArchived) {
  HttpPeer slack;
  auto dispatcher = notifier::NewDispatcher({notifier::NewSlackNotifier(slack.url("/hook"))});
  const std::string doc = createDocument("Policy", "policy");
  const std::string ann = createUser("ann"), bob = createUser("bob"), cid = createUser("cid");
  for (const auto& u : {ann, bob, cid}) assign(doc, u);
  // No due date, so the first reminder comes one day after the assignment, which is why the run
  // below is a day ahead.
  stores_.deadlines.setForDocument(doc, {std::nullopt, {true, 1, 3, 0}});
  ASSERT_EQ(runner(dispatcher).runDue(base::Now() + days(1)), 3);

  acknowledge(doc, ann);
  ASSERT_TRUE(stores_.users.archive(bob));
  store::Outbox& outbox = stores_.outbox;
  // Claimed at a moment no earlier than the one the reminders were queued for; the limit of 10
  // leaves room for all three.
  for (const store::OutboxEntry& e : outbox.claimDue(base::Now() + days(1), 10, "test")) {
    deliverEntry(outbox, *dispatcher, e, {}, RetryPolicy{});
  }
  const auto posts = slack.requests();
  // Stops here on a mismatch, since the next line indexes the first post.
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_NE(posts[0].body.find("remind cid"), std::string::npos);
  // Delivered and dropped reminders both leave the outbox, so an empty table shows that none is
  // left waiting.
  EXPECT_EQ(rows("true"), 0);
}

TEST_F(RemindersTest, WhoJoinsALiveGroupGetsTheNotificationOnceWhenRemindersAreOn) {
  HttpPeer slack;
  auto dispatcher = notifier::NewDispatcher({notifier::NewSlackNotifier(slack.url("/hook"))});
  const std::string loud = createDocument("Loud", "loud");
  const std::string quiet = createDocument("Quiet", "quiet");
  stores_.deadlines.setForDocument(loud, {std::nullopt, {true, 3, 3, 2}});
  const std::string sales = stores_.groups.create("Sales").ID;
  stores_.groups.assignDocument(loud, sales, true);
  stores_.groups.assignDocument(quiet, sales, true);
  const std::string ann = createUser("ann"), bob = createUser("bob");
  // The users join after the group got its documents; joining a group that is already assigned is
  // what calls for the notice. Bob acknowledges right after and must get none.
  stores_.groups.setUserGroups(ann, {"Sales"});
  stores_.groups.setUserGroups(bob, {"Sales"});
  acknowledge(loud, bob);

  // The reminder composer returns nothing, so whatever runDue counts here comes from the join
  // notices.
  Reminders reminders(
      database_, [dispatcher] { return dispatcher; },
      [](const store::ReminderCandidate&, const notifier::Dispatcher&) { return std::nullopt; }, {},
      [](const store::JoinNotice& n,
         const notifier::Dispatcher&) -> std::optional<notifier::Message> {
        return notifier::Message{n.Document.FriendlyName, "", "", "welcome " + n.User.Name};
      });
  // Without a channel the notice waits for one.
  EXPECT_EQ(runner(nullptr).runDue(base::Now()), 0);
  EXPECT_EQ(reminders.runDue(base::Now()), 1);
  EXPECT_EQ(rows("kind = 'notification' AND status = 'queued' AND chat_text = 'welcome ann' AND "
                 "document_id = '" +
                 loud + "'"),
            1);
  EXPECT_EQ(reminders.runDue(base::Now() + minutes(1)), 0) << "sent once";
  // One row in all: none for bob, and none for the document without a reminder plan.
  EXPECT_EQ(rows("true"), 1);
}

// A new version that must be acknowledged again starts every recipient's plan afresh from the
// publication, reminded before or not: the first reminder comes one interval after it.
TEST_F(RemindersTest, ANewVersionStartsEveryPlanAgainFromItsPublication) {
  HttpPeer slack;
  auto dispatcher = notifier::NewDispatcher({notifier::NewSlackNotifier(slack.url("/hook"))});
  const std::string doc = createDocument("Policy", "policy");
  const std::string ann = createUser("ann"), bob = createUser("bob");
  for (const auto& u : {ann, bob}) assign(doc, u);
  stores_.deadlines.setForDocument(doc, {std::nullopt, {true, 3, 3, 0}});
  // Assigned long ago; ann acknowledged version 1 before any reminder was due for her.
  database().acquire()->exec("UPDATE assignments SET created_at = ?", base::Now() - days(30));
  acknowledge(doc, ann);

  store::DocumentChange change{"Policy", "policy", std::string("https://example.org/v2"),
                               std::nullopt};
  ASSERT_TRUE(stores_.documents.publishVersion(doc, change, "second edition"));
  // Read after publishing, so it is slightly later than the stored publication time; the extra
  // minute below keeps the checks off the exact boundary.
  const base::Time published = base::Now();
  Reminders reminders = runner(dispatcher);
  // Bob's assignment is 30 days old and he was never reminded, so a 3-day plan still counted from
  // the assignment would fire here.
  EXPECT_EQ(reminders.runDue(published + minutes(1)), 0)
      << "reminded at once after the publication";
  // Both are due, ann too: her acknowledgement was for version 1 and does not cover the new one.
  EXPECT_EQ(reminders.runDue(published + days(3) + minutes(1)), 2);
}

// A clock that ran ten days ahead left a reminder time in the future; once the clock is right
// again that time counts as now, so a daily plan goes on a day later, not ten.
TEST_F(RemindersTest, AReminderTimeAheadOfTheClockCountsAsNow) {
  HttpPeer slack;
  auto dispatcher = notifier::NewDispatcher({notifier::NewSlackNotifier(slack.url("/hook"))});
  const std::string doc = createDocument("Policy", "policy");
  const std::string ann = createUser("ann");
  assign(doc, ann);
  stores_.deadlines.setForDocument(doc, {std::nullopt, {true, 1, 5, 0}});
  const base::Time now = base::Now();
  database().acquire()->exec("UPDATE assignments SET reminders_sent = 1, last_reminded_at = ?",
                             now + days(10));

  Reminders reminders = runner(dispatcher);
  // This run sends nothing but stores the corrected time, which the run a day later counts from.
  // Without it, that later run would itself be the first to meet the future time and would wait
  // another day.
  EXPECT_EQ(reminders.runDue(now), 0);
  // Compared through julianday so that the two are matched as moments, not as text.
  EXPECT_EQ(database().acquire()->scalar(
                "SELECT count(*) FROM assignments WHERE julianday(last_reminded_at) = "
                "julianday(?)",
                now),
            1);
  EXPECT_EQ(reminders.runDue(now + days(1)), 1);
}

}  // namespace
}  // namespace veridy::delivery
