#pragma once
// Delivery of the outbox: each row is one message on one channel, attempted over the channel of
// that name in the current dispatcher. An accepted message leaves the outbox (and enters the
// notification log); a transient failure is tried again after an exponentially growing pause
// up to a cap; a permanent failure, or the last allowed attempt, leaves the row "failed" for an
// administrator to retry or discard.
//
// The queue's workers sleep until something is queued (whoever queues wakes them once the
// transaction committed) or until the earliest retry falls due; an empty outbox costs no
// statement at all. A caller that decided to send (a notification run, the daily report) may
// make the first attempts itself with attempt() and leave the retries to the workers.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/worker.h"
#include "db/database.h"
#include "notifier/notifier.h"
#include "store/outbox.h"

namespace veridy::delivery {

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

// How one message ended.
struct Delivered {
  std::string Channel;
  std::string Kind;
  // None when the channel cannot reach the recipient (the row is gone then, as after an
  // acceptance).
  std::optional<notifier::Result> Result;
  // Once accepted, the people it reached: an e-mail's recipient, or those a chat post
  // mentioned; a post that mentioned nobody reached no one in particular.
  std::vector<std::string> Reached;
};

// Fills in what an account message's row holds back until it is sent (delivery/account_mail.h);
// none when the message has nobody to go to any more.
using MessageCompletion =
    std::function<std::optional<notifier::Message>(const store::OutboxEntry&)>;

// One attempt of a row the caller holds ("sending"), its outcome recorded: one Delivered. An
// announcement that its service refused for its length is replaced in the outbox by its two
// halves, which are attempted at once in the same way: one Delivered per post attempted last.
// An account message is sent only with `complete`, which makes its link.
std::vector<Delivered> deliverMessage(store::Outbox& outbox, const notifier::Dispatcher& dispatcher,
                                      const store::OutboxEntry& entry, const notifier::Context& ctx,
                                      const RetryPolicy& policy,
                                      const MessageCompletion& complete = {});

// The outcome of a message as one result: the first failure among its posts, else the first
// result; nothing when the channel could not reach the recipient.
std::optional<notifier::Result> outcomeOf(const std::vector<Delivered>& posts);

// deliverMessage for callers that only ask whether it went.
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
  // Rows a worker claims at once: fewer claim transactions; at a stop the ones not yet
  // attempted go back to the queue.
  std::int64_t batch = 8;
  // The bound of one attempt; the channels have shorter limits of their own. A claim older
  // than this belongs to a process that is gone.
  std::chrono::milliseconds attemptLimit = std::chrono::seconds(120);
  // This process is the only one that works on the database (it holds the data directory), so
  // a claim by anyone else is left over from a process that ended.
  bool soleProcess = true;
};

class OutboxQueue final : public app::Service {
 public:
  using DispatcherSource = std::function<std::shared_ptr<const notifier::Dispatcher>()>;

  // `complete` makes the links of account messages as they are sent; without it they wait in
  // the queue.
  OutboxQueue(std::shared_ptr<db::Database> database, DispatcherSource dispatcher,
              QueueOptions options = {}, MessageCompletion complete = {});
  ~OutboxQueue() override;
  OutboxQueue(const OutboxQueue&) = delete;
  OutboxQueue& operator=(const OutboxQueue&) = delete;

  std::string_view name() const override { return "outbox"; }
  // Queues again what a process that is gone left in flight, then starts the workers.
  void start() override;
  // Stops the workers (an attempt still running at the deadline is cancelled); the rows this
  // process claimed and did not attempt go back to the queue.
  void stop(std::chrono::steady_clock::time_point deadline) override;

  // Something was queued, a retry was scheduled or a channel appeared: the workers look again.
  void wake() { worker_.wake(); }

  // Who this process is when it holds rows: unique to this start of this process.
  const std::string& claimant() const { return claimant_; }
  const RetryPolicy& retryPolicy() const { return options_.retry; }

  // The first attempt of a row the caller queued under claimant() (deliverMessage); a
  // transient failure leaves the row to the workers, woken for it.
  std::vector<Delivered> attempt(const notifier::Dispatcher& dispatcher,
                                 const store::OutboxEntry& entry, const notifier::Context& ctx);

 private:
  app::Worker::Clock::time_point round(const app::Stopping& stopping);

  std::shared_ptr<db::Database> db_;
  DispatcherSource dispatcher_;
  QueueOptions options_;
  MessageCompletion complete_;
  store::Outbox outbox_;
  std::string claimant_;
  std::atomic<bool> started_ = false;
  app::Worker worker_;
};

}  // namespace veridy::delivery
