#pragma once
// Delivery of the outbox: each row is one message on one channel, attempted over the channel of
// that name in the current dispatcher. An accepted message leaves the outbox (and enters the
// notification log); a transient failure is tried again after an exponentially growing pause
// up to a cap; a permanent failure, or the last allowed attempt, leaves the row "failed" for an
// administrator to retry or discard.
//
// Threads: the queue's workers claim due rows in small batches and deliver them one at a time;
// a caller that decided to send (a "Notify All" request, the daily report) may instead make the
// first attempt itself with deliverNow and leave the retries to the workers.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/timefmt.h"
#include "db/database.h"
#include "notifier/notifier.h"
#include "store/outbox.h"

namespace veridy::scheduler {

struct RetryPolicy {
  std::chrono::milliseconds firstDelay = std::chrono::seconds(30);
  std::chrono::milliseconds maxDelay = std::chrono::hours(1);
  // Attempts in all, the first included; the row fails after the last.
  std::int64_t maxAttempts = 10;

  // The pause after the given number of failed attempts: firstDelay doubled per attempt after
  // the first, never above maxDelay.
  std::chrono::milliseconds delayAfter(std::int64_t attempts) const;
};

// One row per channel of `dispatcher` that `include` admits, for `user`, ready for
// store::Outbox::enqueue. `documentID` is empty for the daily report.
std::vector<store::OutboxEntry> outboxEntries(const notifier::Dispatcher& dispatcher,
                                              std::string_view kind, const std::string& documentID,
                                              const db::User& user,
                                              const notifier::Message& message,
                                              const std::function<bool(std::string_view)>& include);

// The recipient record a row was written for.
db::User recipientOf(const store::OutboxEntry& entry);

// One attempt of a row the caller holds ("sending") and its recorded outcome. Nothing when the
// channel cannot reach the recipient (the row is gone then, as after an acceptance).
std::optional<notifier::Result> deliverEntry(store::Outbox& outbox,
                                             const notifier::Dispatcher& dispatcher,
                                             const store::OutboxEntry& entry,
                                             const notifier::Context& ctx,
                                             const RetryPolicy& policy);

struct QueueOptions {
  RetryPolicy retry;
  // Each holds a database connection only to claim and to record, never while it waits on a
  // peer, so more workers than pooled connections keep slow peers busy without starving pages.
  int workers = 8;
  // Rows a worker claims at once: fewer claim transactions; a killed process sends none of
  // them twice, since only the one in flight was attempted.
  std::int64_t batch = 8;
  // How long a worker sleeps at most when nothing is due, so rows queued by another process
  // (or retries falling due) are noticed.
  std::chrono::milliseconds idlePoll = std::chrono::seconds(1);
  // The bound of one attempt; the channels have shorter limits of their own.
  std::chrono::milliseconds attemptLimit = std::chrono::seconds(120);
};

class DeliveryQueue {
 public:
  using DispatcherSource = std::function<std::shared_ptr<const notifier::Dispatcher>()>;

  DeliveryQueue(std::shared_ptr<db::Database> database, DispatcherSource dispatcher,
                QueueOptions options = {});
  ~DeliveryQueue();
  DeliveryQueue(const DeliveryQueue&) = delete;
  DeliveryQueue& operator=(const DeliveryQueue&) = delete;

  // Queues again what a killed process left in flight, then starts the workers.
  void start();
  // Cancels the attempts in flight and waits for the workers until `deadline`; false when some
  // still run then. Rows claimed but not attempted are queued again at the next start.
  bool stop(std::chrono::steady_clock::time_point deadline);
  // Something was queued: idle workers look at once instead of at their next poll.
  void wake();

  const RetryPolicy& retryPolicy() const { return options_.retry; }

 private:
  void work();

  std::shared_ptr<db::Database> db_;
  DispatcherSource dispatcher_;
  QueueOptions options_;
  store::Outbox outbox_;

  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  bool stopping_ = false;
  std::uint64_t wakes_ = 0;
  int running_ = 0;
  std::vector<std::thread> threads_;
  std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace veridy::scheduler
