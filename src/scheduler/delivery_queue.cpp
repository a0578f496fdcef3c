/*
 * Turns messages into outbox rows and takes each claimed row through one attempt to a recorded
 * outcome. Worker threads claim a batch, deliver its rows one by one, and sleep only when a claim
 * comes back empty. mu_ guards stopping_, wakes_ and running_, and the workers release it for
 * database and channel work. cancel_ is shared with the context of each attempt, so stop reaches
 * attempts already under way. stopping_ is never cleared, so a stopped queue cannot be started
 * again.
 */
#include "scheduler/delivery_queue.h"

#include <algorithm>

#include "base/log.h"

namespace veridy::scheduler {

namespace {

using namespace std::chrono;

std::shared_ptr<notifier::Notifier> channelOf(const notifier::Dispatcher& dispatcher,
                                              std::string_view channel) {
  for (const auto& n : dispatcher.notifiers()) {
    if (n->Channel() == channel) return n;
  }
  return nullptr;
}

}  // namespace

milliseconds RetryPolicy::delayAfter(std::int64_t attempts) const {
  milliseconds delay = firstDelay;
  // With the defaults, one failed attempt gives 30 s, two give 60 s, and seven give 1920 s; the
  // eighth doubles to 3840 s and is cut to 3600 s. Ending the loop at maxDelay also keeps a large
  // attempt count from overflowing the delay.
  for (std::int64_t i = 1; i < attempts && delay < maxDelay; ++i) delay *= 2;
  return std::min(delay, maxDelay);
}

std::vector<store::OutboxEntry> outboxEntries(
    const notifier::Dispatcher& dispatcher, std::string_view kind, const std::string& documentID,
    const db::User& user, const notifier::Message& message,
    const std::function<bool(std::string_view)>& include) {
  std::vector<store::OutboxEntry> out;
  for (const auto& n : dispatcher.notifiers()) {
    std::string channel = n->Channel();
    if (!include(channel)) continue;
    store::OutboxEntry e;
    e.Kind = std::string(kind);
    // An empty ID leaves the optional field unset rather than storing an empty string; recipientOf
    // turns an unset UserID back into "".
    if (!documentID.empty()) e.DocumentID = documentID;
    if (!user.ID.empty()) e.UserID = user.ID;
    e.Channel = std::move(channel);
    e.RecipientName = user.Name;
    e.RecipientEmail = user.Email;
    e.SlackHandle = user.SlackHandle;
    e.RocketChatUsername = user.RocketChatUsername;
    e.Subject = message.Subject;
    e.Body = message.Body;
    e.HTMLBody = message.HTMLBody;
    e.ChatText = message.ChatText;
    out.push_back(std::move(e));
  }
  return out;
}

db::User recipientOf(const store::OutboxEntry& entry) {
  db::User user;
  user.ID = entry.UserID.value_or("");
  user.Name = entry.RecipientName;
  user.Email = entry.RecipientEmail;
  user.SlackHandle = entry.SlackHandle;
  user.RocketChatUsername = entry.RocketChatUsername;
  return user;
}

std::optional<notifier::Result> deliverEntry(store::Outbox& outbox,
                                             const notifier::Dispatcher& dispatcher,
                                             const store::OutboxEntry& entry,
                                             const notifier::Context& ctx,
                                             const RetryPolicy& policy) {
  // entry.Attempts counts the attempts before this one, so this value includes the attempt about
  // to be made.
  const std::int64_t attempts = entry.Attempts + 1;
  try {
    // Acknowledged or archived since it was queued: the reminder has nothing left to ask.
    if (entry.Kind == store::kKindReminder && !outbox.reminderStillWanted(entry)) {
      outbox.markUnreachable(entry);
      return std::nullopt;
    }
  } catch (const std::exception& e) {
    // Left "sending": looked at again after the next start.
    log::Error("outbox delivery failed", {{"message", entry.ID}, {"error", e}});
    return std::nullopt;
  }
  // The row stores only the channel's name, so a retry goes out through whatever the given
  // dispatcher now has under that name.
  const auto channel = channelOf(dispatcher, entry.Channel);
  std::optional<notifier::Result> result;
  if (channel) {
    const notifier::Message message{entry.Subject, entry.Body, entry.HTMLBody, entry.ChatText};
    // An empty result means the channel cannot reach this recipient; it is neither a success nor a
    // failure, and no retry follows.
    result = channel->Notify(ctx, recipientOf(entry), message);
    if (result) dispatcher.observe(*result);
  } else {
    // The settings no longer name this channel: nothing would ever send it.
    result = notifier::Result{entry.Channel,
                              "channel " + entry.Channel + " is no longer configured", false};
  }
  try {
    if (!result) {
      outbox.markUnreachable(entry);
    } else if (result->IsSuccess()) {
      outbox.markAccepted(entry, base::Now());
    } else {
      log::Warn("notification delivery failed",
                {{"channel", result->Channel}, {"error", *result->Error}, {"attempt", attempts}});
      // With maxAttempts at 10, the ninth transient failure is still rescheduled and the tenth
      // marks the row failed. A result that is not Retryable fails the row even on its first
      // attempt.
      if (result->Retryable && attempts < policy.maxAttempts) {
        outbox.markRetrying(entry, attempts, base::Now() + policy.delayAfter(attempts),
                            *result->Error);
      } else {
        log::Error("notification given up", {{"channel", result->Channel},
                                             {"message", entry.ID},
                                             {"attempts", attempts},
                                             {"error", *result->Error}});
        outbox.markFailed(entry, attempts, *result->Error);
      }
    }
  } catch (const std::exception& e) {
    // The attempt stands as made; the row stays "sending" and is tried again after the next
    // start, the same edge as a process killed at this moment.
    log::Error("failed to record notification logs", {{"message", entry.ID}, {"error", e}});
  }
  return result;
}

DeliveryQueue::DeliveryQueue(std::shared_ptr<db::Database> database, DispatcherSource dispatcher,
                             QueueOptions options)
    : db_(std::move(database)),
      dispatcher_(std::move(dispatcher)),
      options_(options),
      outbox_(*db_) {}

DeliveryQueue::~DeliveryQueue() {
  // The workers use this object's members, so after the bounded wait the loop below joins without
  // a limit. Threads that stop has already joined are no longer joinable and are skipped.
  stop(steady_clock::now() + seconds(30));
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void DeliveryQueue::start() {
  std::lock_guard lock(mu_);
  // stop joins the threads but leaves them in threads_, so a second start does nothing.
  if (!threads_.empty() || stopping_) return;
  // Must run before any worker exists: later it could requeue a row that one of this queue's own
  // workers has just claimed and is sending.
  if (const std::int64_t requeued = outbox_.requeueInterrupted(); requeued > 0) {
    // Their peers may or may not have taken them before the process ended: sent again.
    log::Warn("outbox messages interrupted in flight queued again", {{"count", requeued}});
  }
  for (int i = 0; i < options_.workers; ++i) {
    // Counted here, not in the thread, so a stop that comes before the thread first runs still
    // waits for it.
    ++running_;
    threads_.emplace_back([this] { work(); });
  }
}

bool DeliveryQueue::stop(steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  stopping_ = true;
  cancel_->store(true);
  wake_.notify_all();
  const bool idle = finished_.wait_until(lock, deadline, [this] { return running_ == 0; });
  lock.unlock();
  // running_ drops to zero under mu_ as the workers' last step, so these joins are short. After a
  // timeout the threads stay joinable for a later stop or the destructor.
  if (idle) {
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  return idle;
}

void DeliveryQueue::wake() {
  std::lock_guard lock(mu_);
  // A counter rather than a flag: each worker compares it with its own snapshot, so one wake is
  // seen by all of them and none has to reset it.
  ++wakes_;
  wake_.notify_all();
}

void DeliveryQueue::work() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    // Taken before looking at the outbox. A wake that arrives during the claim changes wakes_, and
    // the worker then looks again instead of sleeping past the new row.
    const std::uint64_t seen = wakes_;
    lock.unlock();
    std::vector<store::OutboxEntry> claimed;
    std::optional<base::Time> nextDue;
    // Fetched once per round, so a whole batch goes out through one set of channels and changed
    // settings apply from the next round.
    const auto dispatcher = dispatcher_();
    try {
      // Without any channel the rows wait, queued, for the settings to name one.
      if (dispatcher) claimed = outbox_.claimDue(base::Now(), options_.batch);
      // If either query throws, claimed and nextDue both stay empty and the worker pauses for
      // idlePoll before trying again.
      if (claimed.empty()) nextDue = outbox_.nextDue();
    } catch (const std::exception& e) {
      log::Error("outbox delivery failed", {{"error", e}});
    }
    for (const store::OutboxEntry& entry : claimed) {
      notifier::Context ctx;
      // Set per row, not per batch, so a slow peer does not use up the time of the rows after it.
      ctx.deadline = steady_clock::now() + options_.attemptLimit;
      ctx.cancelled = cancel_;
      if (ctx.done()) break;  // stopping: the rest are queued again at the next start
      deliverEntry(outbox_, *dispatcher, entry, ctx, options_.retry);
    }
    lock.lock();
    // A non-empty claim may have left more due rows behind, so the worker claims again without a
    // pause.
    if (!claimed.empty() || stopping_ || wakes_ != seen) continue;
    auto wait = options_.idlePoll;
    if (dispatcher && nextDue) {
      // Not below a floor: a row due now that another worker just took must not spin this one.
      const auto until = duration_cast<milliseconds>(*nextDue - base::Now());
      // With the default idlePoll of 1 s, a row due in 400 ms gives a 400 ms wait, one due in five
      // minutes gives 1 s, and one already overdue gives 10 ms.
      wait = std::clamp(until, milliseconds(10), options_.idlePoll);
    }
    wake_.wait_for(lock, wait, [&] { return stopping_ || wakes_ != seen; });
  }
  // The loop exits with mu_ held, which stop relies on when it reads running_.
  --running_;
  finished_.notify_all();
}

}  // namespace veridy::scheduler
