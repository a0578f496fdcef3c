/*
 * Turns due reminders and owed join notices into outbox rows; nothing is sent from here. A round
 * loads the candidates, composes one message for each recipient it will write to, expands that
 * into rows per channel, and commits the rows together with the note that the recipient was dealt
 * with. Messages are composed before the write transactions open, so making links and text doesn't
 * hold the write lock. A manual reminder takes the same path for a given list of recipients,
 * without asking the plan whether one is due. The queued callback runs only after the commits,
 * since workers woken earlier could look before the rows are visible.
 */
#include "delivery/reminders.h"

#include "base/log.h"
#include "delivery/messages.h"
#include "delivery/outbox_queue.h"
#include "store/activity.h"
#include "store/outbox.h"

namespace veridy::delivery {

namespace {

// Reminders queued per transaction: a large campaign is not one long write lock.
constexpr std::size_t kBatch = 200;

}  // namespace

std::optional<notifier::Message> personalMessage(MessageKind kind, const LinkBuilder& links,
                                                 const tokens::Manager& tokens,
                                                 const db::Document& doc, const db::User& user,
                                                 std::optional<base::Time> dueAt,
                                                 const notifier::Dispatcher& dispatcher) {
  std::string token;
  try {
    token = tokens.Generate(doc.ID, user.ID, dueAt);
  } catch (const std::exception& e) {
    log::Error("magic link generation failed",
               {{"user", userLabel(user)}, {"document", doc.ID}, {"error", e}});
    return std::nullopt;
  }
  // The facts hold a pointer to the caller's document, so the message has to be composed before
  // this call returns.
  MessageFacts facts;
  facts.kind = kind;
  facts.document = &doc;
  facts.recipientName = user.Name;
  facts.dueAt = dueAt;
  facts.personalLink = links.documentLink(doc, token);
  facts.publicLink = links.publicLink(doc);
  facts.emailConfigured = dispatcher.HasEmail();
  facts.now = base::Now();
  return composeMessage(facts, brandingOf(*links.config()()));
}

Reminders::MessageFor Reminders::personalReminder(const LinkBuilder& links,
                                                  const tokens::Manager& tokens) {
  // Both objects are captured by reference, so they must outlive the returned function and any
  // Reminders that stores it.
  return [&links, &tokens](const store::ReminderCandidate& c,
                           const notifier::Dispatcher& dispatcher) {
    return personalMessage(MessageKind::Reminder, links, tokens, c.Document, c.User, c.DueAt,
                           dispatcher);
  };
}

Reminders::NoticeFor Reminders::personalNotice(const LinkBuilder& links,
                                               const tokens::Manager& tokens) {
  return [&links, &tokens](const store::JoinNotice& n, const notifier::Dispatcher& dispatcher) {
    return personalMessage(MessageKind::JoinNotice, links, tokens, n.Document, n.User, n.DueAt,
                           dispatcher);
  };
}

// The worker's function uses the other members through this. The worker is declared last in the
// class, so it is built after them and destroyed before them. The next round is timed from the end
// of the current one: with a one-minute interval, a round that takes 5 seconds puts the next start
// 65 seconds after its own.
Reminders::Reminders(std::shared_ptr<db::Database> database, DispatcherSource dispatcher,
                     MessageFor message, std::function<void()> queued, NoticeFor notice,
                     std::chrono::milliseconds interval)
    : db_(std::move(database)),
      dispatcher_(std::move(dispatcher)),
      message_(std::move(message)),
      queued_(std::move(queued)),
      notice_(std::move(notice)),
      worker_("reminders", [this, interval](const app::Stopping&) {
        runDue(base::Now());
        return app::Worker::Clock::now() + interval;
      }) {}

std::int64_t Reminders::runDue(base::Time now) {
  // Holding the shared pointer keeps one dispatcher alive for the whole round, even if the source
  // hands out a new one meanwhile.
  const auto dispatcher = dispatcher_();
  if (!dispatcher) return 0;
  store::Deadlines deadlines(*db_);
  struct Due {
    store::ReminderCandidate candidate;
    std::vector<store::OutboxEntry> entries;
  };
  std::vector<Due> due;
  std::vector<store::ReminderCandidate> candidates = deadlines.reminderCandidates();
  // A reminder time ahead of the clock (a clock that ran ahead and was corrected) counts as now,
  // and is written so, or the plan would stay silent until the clock caught up.
  std::vector<const store::ReminderCandidate*> ahead;
  // The pointers collected here point into the candidates vector, so they must be used before the
  // loop further down moves elements out of it.
  for (const store::ReminderCandidate& c : candidates) {
    if (c.LastRemindedAt && *c.LastRemindedAt > now) ahead.push_back(&c);
  }
  if (!ahead.empty()) {
    db_->transaction([&](db::Connection& conn) {
      for (const store::ReminderCandidate* c : ahead) {
        store::Deadlines::noteRemindedAt(conn, c->Document.ID, c->User.ID, now);
      }
    });
    log::Warn("reminder times ahead of the clock set to now", {{"assignments", ahead.size()}});
  }
  for (store::ReminderCandidate& c : candidates) {
    if (!store::reminderDue(c, now)) continue;
    const std::optional<notifier::Message> message = message_(c, *dispatcher);
    // A recipient without a message is not noted as reminded, so the candidate is still there for
    // the next round to try.
    if (!message) continue;
    auto entries = outboxEntries(*dispatcher, store::kKindReminder, c.Document.ID, c.User, *message,
                                 [](std::string_view) { return true; });
    // The candidate is moved only now because the message and the entries were both built from it.
    due.push_back({std::move(c), std::move(entries)});
  }
  std::int64_t reminded = 0;
  // With 450 due, the transactions cover 0 to 199, 200 to 399 and 400 to 449. If one throws, the
  // batches before it stay committed.
  for (std::size_t first = 0; first < due.size(); first += kBatch) {
    const std::size_t end = std::min(due.size(), first + kBatch);
    db_->transaction([&](db::Connection& c) {
      for (std::size_t i = first; i < end; ++i) {
        store::Outbox::enqueue(c, due[i].entries, now);
        store::Deadlines::noteReminded(c, due[i].candidate.Document.ID, due[i].candidate.User.ID,
                                       now);
      }
    });
    // Added after the transaction returns, so a batch that was rolled back is never counted.
    reminded += static_cast<std::int64_t>(end - first);
  }
  if (reminded > 0) log::Info("reminders queued", {{"recipients", reminded}});
  const std::int64_t noticed = notice_ ? queueJoinNotices(*dispatcher, now) : 0;
  if (noticed > 0) log::Info("join notices queued", {{"recipients", noticed}});
  if (reminded + noticed > 0 && queued_) queued_();
  return reminded + noticed;
}

std::optional<Reminders::Sent> Reminders::remindNow(
    const db::Document& doc, const std::vector<db::User>& recipients,
    const std::function<std::optional<base::Time>(const std::string&)>& dueAt, base::Time now) {
  const auto dispatcher = dispatcher_();
  if (!dispatcher) return std::nullopt;
  Sent sent;
  struct Due {
    std::string userID;
    std::vector<store::OutboxEntry> entries;
  };
  std::vector<Due> due;
  const std::unordered_set<std::string> acknowledged =
      store::Acknowledgments(*db_).acknowledgedUserIDs(doc.ID);
  for (const db::User& user : recipients) {
    if (acknowledged.contains(user.ID)) {
      ++sent.acknowledged;
      continue;
    }
    // Only these three fields are filled in, which is all that personalReminder reads; another
    // message function that needs more of the candidate would find defaults here.
    store::ReminderCandidate c;
    c.Document = doc;
    c.User = user;
    c.DueAt = dueAt(user.ID);
    const std::optional<notifier::Message> message = message_(c, *dispatcher);
    std::vector<store::OutboxEntry> entries;
    if (message) {
      entries = outboxEntries(*dispatcher, store::kKindReminder, doc.ID, user, *message,
                              [](std::string_view) { return true; });
    }
    // Covers both a message that could not be made and one that no channel produced a row for.
    // Such a recipient is not noted as reminded.
    if (entries.empty()) {
      ++sent.unreachable;
      continue;
    }
    due.push_back({user.ID, std::move(entries)});
  }
  if (due.empty()) return sent;
  // Unlike the rounds, this is not split into batches: either every recipient in the list is
  // queued and noted, or none is. For five recipients, two of them acknowledged and one
  // unreachable, it writes two and the three counts add up to five.
  db_->transaction([&](db::Connection& c) {
    for (Due& d : due) {
      store::Outbox::enqueue(c, d.entries, now);
      store::Deadlines::noteReminded(c, doc.ID, d.userID, now);
    }
  });
  sent.reminded = static_cast<std::int64_t>(due.size());
  log::Info("reminders queued by an administrator", {{"document", doc.ID}, {"recipients", sent.reminded}});
  if (queued_) queued_();
  return sent;
}

// Needs notice_ to be set, which runDue checks first; calling an empty std::function throws.
std::int64_t Reminders::queueJoinNotices(const notifier::Dispatcher& dispatcher, base::Time now) {
  struct Owed {
    store::JoinNotice notice;
    std::vector<store::OutboxEntry> entries;
  };
  std::vector<Owed> owed;
  for (store::JoinNotice& n : store::Groups(*db_).joinNoticesDue()) {
    const std::optional<notifier::Message> message = notice_(n, dispatcher);
    // The notice is not cleared in this case, so it remains owed.
    if (!message) continue;
    auto entries = outboxEntries(dispatcher, store::kKindNotification, n.Document.ID, n.User,
                                 *message, [](std::string_view) { return true; });
    owed.push_back({std::move(n), std::move(entries)});
  }
  for (std::size_t first = 0; first < owed.size(); first += kBatch) {
    const std::size_t end = std::min(owed.size(), first + kBatch);
    db_->transaction([&](db::Connection& c) {
      for (std::size_t i = first; i < end; ++i) {
        store::Outbox::enqueue(c, owed[i].entries, now);
        store::Groups::clearJoinNotice(c, owed[i].notice.Document.ID, owed[i].notice.User.ID);
      }
    });
  }
  return static_cast<std::int64_t>(owed.size());
}

}  // namespace veridy::delivery
