/*
 * Finds due reminders and owed join notices, turns them into outbox rows, and marks each one
 * handled in the transaction that queues its rows. A pass builds its messages before writing them
 * in batches, reminders first and notices second, then calls queued_ if anything was queued. The
 * timer thread repeats the pass until stop; mu_ guards the timer's flags and is not held during a
 * pass.
 */
#include "scheduler/reminders.h"

#include "base/log.h"
#include "store/outbox.h"

namespace veridy::scheduler {

namespace {

// Reminders queued per transaction: a large campaign is not one long write lock.
constexpr std::size_t kBatch = 200;

}  // namespace

Reminders::Reminders(std::shared_ptr<db::Database> database,
                     DeliveryQueue::DispatcherSource dispatcher, MessageFor message,
                     std::function<void()> queued, NoticeFor notice)
    : db_(std::move(database)),
      dispatcher_(std::move(dispatcher)),
      message_(std::move(message)),
      queued_(std::move(queued)),
      notice_(std::move(notice)) {}

Reminders::~Reminders() {
  stop(std::chrono::steady_clock::now() + std::chrono::seconds(30));
}

std::int64_t Reminders::runDue(base::Time now) {
  const auto dispatcher = dispatcher_();
  if (!dispatcher) return 0;
  store::Deadlines deadlines(*db_);
  struct Due {
    store::ReminderCandidate candidate;
    std::vector<store::OutboxEntry> entries;
  };
  // Gathered in full first, so no write transaction of this pass is open while message_ builds the
  // messages.
  std::vector<Due> due;
  for (store::ReminderCandidate& c : deadlines.reminderCandidates()) {
    if (!store::reminderDue(c, now)) continue;
    const std::optional<notifier::Message> message = message_(c, *dispatcher);
    // Skipped without being noted as reminded, so a later pass can consider the recipient again.
    if (!message) continue;
    // Must come before the push_back, which moves from c.
    auto entries = outboxEntries(*dispatcher, store::kKindReminder, c.Document.ID, c.User, *message,
                                 [](std::string_view) { return true; });
    due.push_back({std::move(c), std::move(entries)});
  }
  std::int64_t reminded = 0;
  // 450 due reminders are written as 0-200, 200-400 and 400-450. If a batch throws, those before
  // it stay committed and the rest are not noted as reminded, so a later pass can pick them up.
  for (std::size_t first = 0; first < due.size(); first += kBatch) {
    const std::size_t end = std::min(due.size(), first + kBatch);
    db_->transaction([&](db::Connection& c) {
      for (std::size_t i = first; i < end; ++i) {
        store::Outbox::enqueue(c, due[i].entries, store::kOutboxQueued, now);
        store::Deadlines::noteReminded(c, due[i].candidate.Document.ID, due[i].candidate.User.ID,
                                       now);
      }
    });
    // Added only once the batch's transaction has returned; it counts recipients, not the rows
    // queued per channel.
    reminded += static_cast<std::int64_t>(end - first);
  }
  if (reminded > 0) log::Info("reminders queued", {{"recipients", reminded}});
  const std::int64_t noticed = notice_ ? queueJoinNotices(*dispatcher, now) : 0;
  if (noticed > 0) log::Info("join notices queued", {{"recipients", noticed}});
  // Called after the transactions, so a queue woken by it finds the rows already committed.
  if (reminded + noticed > 0 && queued_) queued_();
  return reminded + noticed;
}

std::int64_t Reminders::queueJoinNotices(const notifier::Dispatcher& dispatcher, base::Time now) {
  struct Owed {
    store::JoinNotice notice;
    std::vector<store::OutboxEntry> entries;
  };
  std::vector<Owed> owed;
  for (store::JoinNotice& n : store::Groups(*db_).joinNoticesDue()) {
    const std::optional<notifier::Message> message = notice_(n, dispatcher);
    // The notice is not cleared, so it stays owed.
    if (!message) continue;
    // Queued as a notification, so deliverEntry sends it without the check that drops reminders no
    // longer wanted.
    auto entries = outboxEntries(dispatcher, store::kKindNotification, n.Document.ID, n.User, *message,
                                 [](std::string_view) { return true; });
    owed.push_back({std::move(n), std::move(entries)});
  }
  for (std::size_t first = 0; first < owed.size(); first += kBatch) {
    const std::size_t end = std::min(owed.size(), first + kBatch);
    db_->transaction([&](db::Connection& c) {
      for (std::size_t i = first; i < end; ++i) {
        store::Outbox::enqueue(c, owed[i].entries, store::kOutboxQueued, now);
        store::Groups::clearJoinNotice(c, owed[i].notice.Document.ID, owed[i].notice.User.ID);
      }
    });
  }
  return static_cast<std::int64_t>(owed.size());
}

void Reminders::start(std::chrono::milliseconds interval) {
  std::lock_guard lock(mu_);
  if (running_ || stopping_) return;
  // Set before the thread exists, so a stop that follows at once waits for it.
  running_ = true;
  timer_ = std::thread([this, interval] {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      // Released for the pass, so stop can take the lock and give up at its deadline even while
      // runDue is busy; a pass under way is not interrupted.
      lock.unlock();
      try {
        runDue(base::Now());
      } catch (const std::exception& e) {
        log::Error("reminders failed", {{"error", e}});
      }
      lock.lock();
      // The interval runs from the end of one pass to the start of the next, so the timer's passes
      // never overlap.
      wake_.wait_for(lock, interval, [this] { return stopping_; });
    }
    running_ = false;
    finished_.notify_all();
  });
}

bool Reminders::stop(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  stopping_ = true;
  wake_.notify_all();
  const bool idle = finished_.wait_until(lock, deadline, [this] { return !running_; });
  lock.unlock();
  // Joined only when the loop has ended; joinable is false if start never ran.
  if (idle && timer_.joinable()) timer_.join();
  return idle;
}

}  // namespace veridy::scheduler
