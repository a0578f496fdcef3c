#pragma once
// Due dates and reminder plans: a document's due date and plan, a recipient's own due date
// that overrides the document's, and what the pages, the daily report and the reminders ask of
// them. A recipient is overdue once the due date in force for them has passed while their
// acknowledgment is still missing.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/timefmt.h"
#include "db/database.h"
#include "db/models.h"

namespace veridy::store {

// Off, or a reminder every EveryDays days until acknowledged, at most Max of them, the first
// LeadDays days before the due date (or EveryDays after the assignment when there is none).
struct ReminderPlan {
  static constexpr std::int64_t kDefaultEveryDays = 3;
  static constexpr std::int64_t kDefaultMax = 3;
  static constexpr std::int64_t kDefaultLeadDays = 2;

  bool Enabled = false;
  std::int64_t EveryDays = kDefaultEveryDays;
  std::int64_t Max = kDefaultMax;
  std::int64_t LeadDays = kDefaultLeadDays;

  bool operator==(const ReminderPlan&) const = default;
};

struct DocumentDeadline {
  std::optional<base::Time> DueAt;
  ReminderPlan Plan;
};

// Pending recipients of active documents, by where their due date stands.
struct DueCounts {
  std::int64_t Overdue = 0;
  std::int64_t DueThisWeek = 0;  // see dueThisWeekWindow
};

// "Due this week": a due date in force from `now` (not yet overdue) up to the midnight that
// ends the seventh day, today counted, in the organisation's zone (base::DisplayZone), where
// due dates end. The dashboard's counts and the status page's filter both ask this window.
struct DueWindow {
  base::Time From{};
  base::Time To{};  // excluded
};
DueWindow dueThisWeekWindow(base::Time now);

struct OverdueAssignment {
  std::string DocumentName;
  std::string UserName;
  base::Time DueAt;
};

// A pending recipient of an active document whose plan is on, with what decides the next
// reminder.
struct ReminderCandidate {
  db::Document Document;
  db::User User;
  ReminderPlan Plan;
  std::optional<base::Time> DueAt;  // the recipient's own, else the document's
  base::Time AssignedAt;
  std::int64_t RemindersSent = 0;
  std::optional<base::Time> LastRemindedAt;
};

class Deadlines {
 public:
  explicit Deadlines(db::Database& database) : db_(database) {}

  DocumentDeadline forDocument(const std::string& documentID);
  // The due date in force for one recipient: their own, else the document's.
  std::optional<base::Time> dueFor(const std::string& documentID, const std::string& userID);
  void setForDocument(const std::string& documentID, const DocumentDeadline& deadline);

  // The recipients' own due dates of a document, by user id.
  std::map<std::string, base::Time> overrides(const std::string& documentID);
  // Sets (or, with none, clears) the own due dates of assigned recipients, in one transaction.
  void setOverrides(const std::string& documentID,
                    const std::map<std::string, std::optional<base::Time>>& dueByUser);

  // Overdue pending recipients of each active document, by document id (active users only).
  std::map<std::string, std::int64_t> overdueByDocument(base::Time now);
  // Pending recipients due this week (dueThisWeekWindow) of each active document, by document
  // id (active users only).
  std::map<std::string, std::int64_t> dueThisWeekByDocument(base::Time now);
  DueCounts counts(base::Time now);
  // By due date, then document and user name; at most `limit`.
  std::vector<OverdueAssignment> overdue(base::Time now, std::int64_t limit);

  // Pending recipients that may be due a reminder: plan on, fewer reminders than its maximum,
  // document and user active. Whether one is due now is reminderDue's decision.
  std::vector<ReminderCandidate> reminderCandidates();
  // Counts one more reminder for the assignment, inside the caller's transaction.
  static void noteReminded(db::Connection& c, const std::string& documentID,
                           const std::string& userID, base::Time now);
  // Moves a last reminder time that lies ahead of `now` back to `now`, inside the caller's
  // transaction; the count stays.
  static void noteRemindedAt(db::Connection& c, const std::string& documentID,
                             const std::string& userID, base::Time now);

 private:
  // Pending recipients of each active document whose due date in force lies in [from, to)
  // (from open when absent), documents with none left out.
  std::map<std::string, std::int64_t> pendingDueIn(std::optional<base::Time> from, base::Time to);

  db::Database& db_;
};

// The one rule for automatic reminders: due at `now` when the plan is on, fewer than Max were
// sent, the first one's time has come (LeadDays before the due date; without a due date,
// EveryDays after the assignment) and EveryDays have passed since the last one.
bool reminderDue(const ReminderCandidate& c, base::Time now);

// The recipient is overdue: a due date in force has passed and no acknowledgment exists.
inline bool isOverdue(const std::optional<base::Time>& dueAt, bool acknowledged, base::Time now) {
  return !acknowledged && dueAt && now > *dueAt;
}

// The recipient is due this week: not acknowledged, a due date in force inside
// dueThisWeekWindow(now).
inline bool isDueThisWeek(const std::optional<base::Time>& dueAt, bool acknowledged,
                          base::Time now) {
  if (acknowledged || !dueAt) return false;
  const DueWindow w = dueThisWeekWindow(now);
  return *dueAt >= w.From && *dueAt < w.To;
}

}  // namespace veridy::store
