#include "store/deadlines.h"

#include <algorithm>

#include "base/timezone.h"
#include "store/rows.h"

namespace veridy::store {

namespace {

using std::chrono::days;

constexpr std::string_view kDocumentDeadline =
    "SELECT due_at, reminder_every_days, reminder_max, reminder_lead_days FROM documents WHERE id "
    "= ?";
constexpr std::string_view kDueFor =
    "SELECT coalesce(a.due_at, d.due_at) FROM documents d LEFT JOIN assignments a "
    "ON a.document_id = d.id AND a.user_id = ?2 WHERE d.id = ?1";
constexpr std::string_view kSetDocumentDeadline =
    "UPDATE documents SET due_at = ?, reminder_every_days = ?, reminder_max = ?, "
    "reminder_lead_days = ?, "
    "updated_at = ? WHERE id = ?";
constexpr std::string_view kOverrides =
    "SELECT user_id, due_at FROM assignments WHERE document_id = ? AND due_at IS NOT NULL";
constexpr std::string_view kSetOverride =
    "UPDATE assignments SET due_at = ?, updated_at = ? WHERE document_id = ? AND user_id = ? "
    "AND due_at IS DISTINCT FROM ?";
// Pending recipients of active documents with a due date in force, active users only, as
// rows p (document_id, friendly_name, user_id, due) for the daily report's list. Most
// documents carry no due date and few assignments an override of their own, so the rows are
// reached from those two ends: the documents that have one, then the overrides
// (idx_assignments_due) on documents that have none.
#define VERIDY_PENDING_DUE                                                                       \
  "FROM (SELECT asg.document_id, d.friendly_name, asg.user_id, "                                 \
  "coalesce(asg.due_at, d.due_at) AS due FROM documents d "                                      \
  "JOIN assignments asg ON asg.document_id = d.id "                                              \
  "WHERE d.due_at IS NOT NULL AND d.deleted_at IS NULL "                                         \
  "UNION ALL SELECT asg.document_id, d.friendly_name, asg.user_id, asg.due_at "                  \
  "FROM assignments asg INDEXED BY idx_assignments_due "                                         \
  "JOIN documents d ON d.id = asg.document_id "                                                  \
  "WHERE asg.due_at IS NOT NULL AND d.due_at IS NULL AND d.deleted_at IS NULL) p "               \
  "JOIN users u ON u.id = p.user_id AND u.deleted_at IS NULL "                                   \
  "WHERE NOT EXISTS (SELECT 1 FROM acknowledgments a WHERE a.document_id = p.document_id AND "   \
  "a.user_id = p.user_id) "
// Times are compared as Julian days: the stored text may or may not carry a fraction.
constexpr std::string_view kOverdue =
    "SELECT p.friendly_name, u.name, p.due " VERIDY_PENDING_DUE
    "AND julianday(p.due) < julianday(?) "
    "ORDER BY julianday(p.due), p.friendly_name, u.name LIMIT ?";
// The counts come from the documents list's counters instead of the rows: a document whose own
// due date falls in the window contributes all its pending recipients (assigned - green, both
// over active users), and then each pending recipient with an override on the other side of
// the window moves in or out. The window is [?1, ?2); a NULL start is open.
#define VERIDY_IN_WINDOW(t) \
  "(?1 IS NULL OR julianday(" t ") >= julianday(?1)) AND julianday(" t ") < julianday(?2)"
constexpr std::string_view kDocumentsDueIn =
    "SELECT d.id, s.assigned - s.green FROM documents d "
    "JOIN document_summaries s ON s.document_id = d.id "
    "WHERE d.deleted_at IS NULL AND d.due_at IS NOT NULL AND " VERIDY_IN_WINDOW("d.due_at");
// The overrides on the same side as their document's date are passed over before their
// acknowledgment is looked up. Archived users are few: leaving them out through their index is
// cheaper than looking up every override's user.
constexpr std::string_view kPendingOverrides =
    "SELECT document_id, own_in FROM (SELECT asg.document_id, asg.user_id, "
    "CASE WHEN d.due_at IS NOT NULL AND " VERIDY_IN_WINDOW("d.due_at") " THEN 1 ELSE 0 END "
    "AS document_in, "
    "CASE WHEN " VERIDY_IN_WINDOW("asg.due_at") " THEN 1 ELSE 0 END AS own_in "
    "FROM assignments asg INDEXED BY idx_assignments_due "
    "JOIN documents d ON d.id = asg.document_id AND d.deleted_at IS NULL "
    "WHERE asg.due_at IS NOT NULL) o "
    "WHERE document_in <> own_in "
    "AND o.user_id NOT IN (SELECT id FROM users INDEXED BY idx_users_deleted_at "
    "WHERE deleted_at IS NOT NULL) "
    "AND NOT EXISTS (SELECT 1 FROM acknowledgments a WHERE a.document_id = o.document_id AND "
    "a.user_id = o.user_id)";
#undef VERIDY_IN_WINDOW
constexpr std::string_view kCandidates =
    "SELECT d.id, d.friendly_name, d.link_slug, u.id, u.name, u.email, u.slack_handle, "
    "u.rocket_chat_username, "
    "d.reminder_every_days, d.reminder_max, d.reminder_lead_days, coalesce(asg.due_at, d.due_at), "
    "asg.created_at, coalesce(asg.reminders_sent, 0), asg.last_reminded_at "
    "FROM assignments asg JOIN documents d ON d.id = asg.document_id AND d.deleted_at IS NULL "
    "JOIN users u ON u.id = asg.user_id AND u.deleted_at IS NULL "
    "WHERE coalesce(d.reminder_every_days, 0) > 0 AND coalesce(asg.reminders_sent, 0) < "
    "coalesce(d.reminder_max, 0) "
    "AND NOT EXISTS (SELECT 1 FROM acknowledgments a WHERE a.document_id = asg.document_id AND "
    "a.user_id = asg.user_id)";
// Only a time ahead of `now` moves: a reminder counted meanwhile stays as it was.
constexpr std::string_view kRemindedAt =
    "UPDATE assignments SET last_reminded_at = ?1, updated_at = ?1 WHERE document_id = ?2 AND "
    "user_id = ?3 AND julianday(last_reminded_at) > julianday(?1)";
constexpr std::string_view kNoteReminded =
    "UPDATE assignments SET reminders_sent = coalesce(reminders_sent, 0) + 1, last_reminded_at = "
    "?, "
    "updated_at = ? WHERE document_id = ? AND user_id = ?";

ReminderPlan planFrom(const db::Row& r, int first) {
  ReminderPlan plan;
  if (!r.isNull(first)) {
    plan.Enabled = r.int64(first) > 0;
    if (plan.Enabled) plan.EveryDays = r.int64(first);
  }
  if (!r.isNull(first + 1)) plan.Max = r.int64(first + 1);
  if (!r.isNull(first + 2)) plan.LeadDays = r.int64(first + 2);
  return plan;
}

}  // namespace

std::optional<base::Time> Deadlines::dueFor(const std::string& documentID, const std::string& userID) {
  return withContext("load due date", [&] {
    return db_.acquire()->find(kDueFor, [](const db::Row& r) { return r.optTime(0); }, documentID, userID)
        .value_or(std::nullopt);
  });
}

DocumentDeadline Deadlines::forDocument(const std::string& documentID) {
  return withContext("load due date", [&] {
    return db_.acquire()
        ->find(
            kDocumentDeadline,
            [](const db::Row& r) {
              return DocumentDeadline{r.optTime(0), planFrom(r, 1)};
            },
            documentID)
        .value_or(DocumentDeadline{});
  });
}

void Deadlines::setForDocument(const std::string& documentID, const DocumentDeadline& deadline) {
  withContext("save due date", [&] {
    const ReminderPlan& p = deadline.Plan;
    // Off is stored as an interval of 0, so the plan's other values stay for the form.
    db_.acquire()->exec(kSetDocumentDeadline, deadline.DueAt,
                        p.Enabled ? p.EveryDays : std::int64_t{0}, p.Max, p.LeadDays, base::Now(),
                        documentID);
  });
}

std::map<std::string, base::Time> Deadlines::overrides(const std::string& documentID) {
  return withContext("load due dates", [&] {
    std::map<std::string, base::Time> out;
    db_.acquire()->each(
        kOverrides, [&](const db::Row& r) { out[r.text(0)] = r.time(1); }, documentID);
    return out;
  });
}

void Deadlines::setOverrides(const std::string& documentID,
                             const std::map<std::string, std::optional<base::Time>>& dueByUser) {
  withContext("save due dates", [&] {
    db_.transaction([&](db::Connection& c) {
      const base::Time now = base::Now();
      for (const auto& [userID, due] : dueByUser)
        c.exec(kSetOverride, due, now, documentID, userID, due);
    });
  });
}

std::map<std::string, std::int64_t> Deadlines::pendingDueIn(std::optional<base::Time> from,
                                                             base::Time to) {
  std::map<std::string, std::int64_t> out;
  auto lease = db_.acquire();
  // One read transaction, so the counters and the overrides are the same moment's.
  lease->snapshot([&] {
    lease->each(
        kDocumentsDueIn, [&](const db::Row& r) { out[r.text(0)] = r.int64(1); }, from, to);
    lease->each(
        kPendingOverrides, [&](const db::Row& r) { out[r.text(0)] += r.int64(1) != 0 ? 1 : -1; },
        from, to);
  });
  std::erase_if(out, [](const auto& entry) { return entry.second <= 0; });
  return out;
}

std::map<std::string, std::int64_t> Deadlines::overdueByDocument(base::Time now) {
  return withContext("count overdue recipients", [&] { return pendingDueIn(std::nullopt, now); });
}

std::map<std::string, std::int64_t> Deadlines::dueThisWeekByDocument(base::Time now) {
  return withContext("count recipients due this week", [&] {
    const DueWindow w = dueThisWeekWindow(now);
    return pendingDueIn(w.From, w.To);
  });
}

DueCounts Deadlines::counts(base::Time now) {
  return withContext("count due dates", [&] {
    DueCounts counts;
    const DueWindow week = dueThisWeekWindow(now);
    for (const auto& [id, n] : pendingDueIn(std::nullopt, now)) counts.Overdue += n;
    for (const auto& [id, n] : pendingDueIn(week.From, week.To)) counts.DueThisWeek += n;
    return counts;
  });
}

DueWindow dueThisWeekWindow(base::Time now) {
  const auto zone = base::DisplayZone();
  const auto at = std::chrono::floor<std::chrono::seconds>(now);
  const auto localDay = std::chrono::floor<days>(at + zone->at(at).utcOffset);
  return {now, base::Time{zone->fromLocal(std::chrono::sys_seconds{localDay + days(7)})}};
}

std::vector<OverdueAssignment> Deadlines::overdue(base::Time now, std::int64_t limit) {
  return withContext("load overdue recipients", [&] {
    std::vector<OverdueAssignment> out;
    db_.acquire()->each(
        kOverdue,
        [&](const db::Row& r) {
          out.push_back({r.text(0), r.text(1), r.time(2)});
        },
        now, limit);
    return out;
  });
}

std::vector<ReminderCandidate> Deadlines::reminderCandidates() {
  return withContext("load reminder candidates", [&] {
    std::vector<ReminderCandidate> out;
    db_.acquire()->each(kCandidates, [&](const db::Row& r) {
      ReminderCandidate c;
      c.Document.ID = r.text(0);
      c.Document.FriendlyName = r.text(1);
      c.Document.LinkSlug = r.text(2);
      c.User.ID = r.text(3);
      c.User.Name = r.text(4);
      c.User.Email = r.optText(5);
      c.User.SlackHandle = r.optText(6);
      c.User.RocketChatUsername = r.optText(7);
      constexpr int next = 8;
      c.Plan = planFrom(r, next);
      c.DueAt = r.optTime(next + 3);
      c.AssignedAt = r.time(next + 4);
      c.RemindersSent = r.int64(next + 5);
      c.LastRemindedAt = r.optTime(next + 6);
      out.push_back(std::move(c));
    });
    return out;
  });
}

void Deadlines::noteReminded(db::Connection& c, const std::string& documentID,
                             const std::string& userID, base::Time now) {
  c.exec(kNoteReminded, now, now, documentID, userID);
}

void Deadlines::noteRemindedAt(db::Connection& c, const std::string& documentID,
                               const std::string& userID, base::Time now) {
  c.exec(kRemindedAt, now, documentID, userID);
}

bool reminderDue(const ReminderCandidate& c, base::Time now) {
  const ReminderPlan& p = c.Plan;
  if (!p.Enabled || p.EveryDays <= 0 || c.RemindersSent >= p.Max) return false;
  const base::Time first = c.DueAt ? *c.DueAt - days(p.LeadDays) : c.AssignedAt + days(p.EveryDays);
  if (now < first) return false;
  // A last reminder ahead of the clock counts as one sent now.
  return !c.LastRemindedAt || now >= std::min(*c.LastRemindedAt, now) + days(p.EveryDays);
}

}  // namespace veridy::store
