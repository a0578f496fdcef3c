#include "delivery/outbox_queue.h"

#include <unistd.h>

#include <algorithm>

#include "base/crypto.h"
#include "base/log.h"
#include "delivery/account_mail.h"
#include "delivery/announcement.h"

namespace veridy::delivery {

namespace {

using namespace std::chrono;

// "host:pid:random": readable in the table, and never the same for two starts.
std::string newClaimant() {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return std::string(host) + ":" + std::to_string(::getpid()) + ":" + base::RandomHex(4);
}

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
    if (!documentID.empty()) e.DocumentID = documentID;
    if (!user.ID.empty()) e.UserID = user.ID;
    e.Channel = std::move(channel);
    e.RecipientName = user.Name;
    e.RecipientEmail = user.Email;
    e.SlackHandle = user.SlackHandle;
    e.RocketChatUsername = user.RocketChatUsername;
    // Each row keeps only what its channel reads: e-mail never posts the chat text, and a chat
    // channel reads the subject and bodies only when there is no chat text. The HTML body is
    // most of a message, so a run's chat rows are a tenth of its size.
    e.Subject = message.Subject;
    const bool email = e.Channel == notifier::kChannelEmail;
    if (email || message.ChatText.empty()) {
      e.Body = message.Body;
      if (email) e.HTMLBody = message.HTMLBody;
    }
    if (!email) e.ChatText = message.ChatText;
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

std::vector<Delivered> deliverMessage(store::Outbox& outbox, const notifier::Dispatcher& dispatcher,
                                      const store::OutboxEntry& entry, const notifier::Context& ctx,
                                      const RetryPolicy& policy,
                                      const MessageCompletion& complete) {
  const std::int64_t attempts = entry.Attempts + 1;
  Delivered out{entry.Channel, entry.Kind, std::nullopt, {}};
  notifier::Message message{entry.Subject, entry.Body, entry.HTMLBody, entry.ChatText};
  try {
    // Acknowledged or archived since it was queued: the reminder has nothing left to ask.
    if (entry.Kind == store::kKindReminder && !outbox.reminderStillWanted(entry)) {
      outbox.markUnreachable(entry);
      return {out};
    }
    if (accountMailKindOf(entry.Kind)) {
      // Without its link the message says nothing: it waits for the queue, which makes links.
      if (!complete) throw base::Error("account message outside the queue");
      std::optional<notifier::Message> completed = complete(entry);
      // The account is gone: there is nobody to send it to.
      if (!completed) {
        outbox.markUnreachable(entry);
        return {out};
      }
      message = std::move(*completed);
    }
  } catch (const std::exception& e) {
    // Left "sending": looked at again after the next start.
    log::Error("outbox delivery failed", {{"message", entry.ID}, {"error", e}});
    return {out};
  }
  const bool announcement = entry.Kind == store::kKindAnnouncement;
  const auto channel = channelOf(dispatcher, entry.Channel);
  std::optional<notifier::Result> result;
  std::string text;  // an announcement's post
  if (channel && announcement) {
    text = announcementText(entry.ChatText, entry.Mentions);
    // Nobody of its own: the mentions are in the text.
    result = channel->Notify(ctx, db::User{}, notifier::Message{"", "", "", text});
    if (result) dispatcher.observe(*result);
    for (const store::OutboxMention& m : entry.Mentions) out.Reached.push_back(m.UserID);
  } else if (channel) {
    const db::User user = recipientOf(entry);
    result = channel->Notify(ctx, user, message);
    if (result) dispatcher.observe(*result);
    // A chat post reaches the person only when it mentions them, as the post itself did.
    if (!user.ID.empty() &&
        (entry.Channel == notifier::kChannelEmail || !channel->Mention(user).empty()))
      out.Reached.push_back(user.ID);
  } else {
    // The settings no longer name this channel: nothing would ever send it.
    result =
        notifier::Result{entry.Channel, "channel " + entry.Channel + " is no longer configured",
                         false, notifier::Failure{.kind = notifier::FailureKind::kNotConfigured}};
  }
  if (result && announcement && entry.Mentions.size() > 1 && refusedForLength(*result, text)) {
    std::vector<store::OutboxEntry> parts;
    try {
      auto [first, second] = halves(entry);
      parts = outbox.replaceWithParts(entry, {std::move(first), std::move(second)});
    } catch (const std::exception& e) {
      log::Error("outbox delivery failed", {{"message", entry.ID}, {"error", e}});
    }
    if (!parts.empty()) {
      log::Info("announcement split",
                {{"channel", entry.Channel},
                 {"status", result->Status},
                 {"mentions", static_cast<std::int64_t>(entry.Mentions.size())}});
      // Each half is attempted even past the deadline: it fails at once then, and waits for a
      // retry instead of staying held.
      std::vector<Delivered> posts;
      for (const store::OutboxEntry& part : parts) {
        for (Delivered& d : deliverMessage(outbox, dispatcher, part, ctx, policy))
          posts.push_back(std::move(d));
      }
      return posts;
    }
  }
  out.Result = result;
  try {
    if (!result) {
      outbox.markUnreachable(entry);
    } else if (result->IsSuccess()) {
      outbox.markAccepted(entry, base::Now(), out.Reached);
    } else {
      log::Warn("notification delivery failed",
                {{"channel", result->Channel}, {"error", *result->Error}, {"attempt", attempts}});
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
  if (!result || !result->IsSuccess()) out.Reached.clear();
  return {out};
}

std::optional<notifier::Result> outcomeOf(const std::vector<Delivered>& posts) {
  std::optional<notifier::Result> first;
  for (const Delivered& d : posts) {
    if (!d.Result) continue;
    if (!d.Result->IsSuccess()) return d.Result;
    if (!first) first = d.Result;
  }
  return first;
}

std::optional<notifier::Result> deliverEntry(store::Outbox& outbox,
                                             const notifier::Dispatcher& dispatcher,
                                             const store::OutboxEntry& entry,
                                             const notifier::Context& ctx,
                                             const RetryPolicy& policy) {
  return outcomeOf(deliverMessage(outbox, dispatcher, entry, ctx, policy));
}

OutboxQueue::OutboxQueue(std::shared_ptr<db::Database> database, DispatcherSource dispatcher,
                         QueueOptions options, MessageCompletion complete)
    : db_(std::move(database)),
      dispatcher_(std::move(dispatcher)),
      options_(options),
      complete_(std::move(complete)),
      outbox_(*db_),
      claimant_(newClaimant()),
      worker_(
          "outbox", [this](const app::Stopping& s) { return round(s); },
          app::Worker::Options{.threads = options.workers}) {}

OutboxQueue::~OutboxQueue() {
  try {
    stop(steady_clock::now() + seconds(5));
  } catch (const std::exception& e) {
    log::Error("background work did not stop in time", {{"worker", "outbox"}, {"error", e}});
  }
}

void OutboxQueue::start() {
  const base::Time claimedBefore = base::Now() - options_.attemptLimit;
  if (const std::int64_t requeued =
          outbox_.requeueInterrupted(claimant_, claimedBefore, options_.soleProcess);
      requeued > 0) {
    // Their peers may or may not have taken them before the process ended: sent again.
    log::Warn("outbox messages interrupted in flight queued again", {{"count", requeued}});
  }
  worker_.start();
  started_ = true;
}

void OutboxQueue::stop(steady_clock::time_point deadline) {
  std::optional<base::Error> overran;
  try {
    worker_.stop(deadline);
  } catch (const base::Error& e) {
    overran = e;
  }
  // Claimed and never attempted: the next start would find them, but they need not wait for it.
  if (started_.exchange(false)) {
    try {
      outbox_.releaseClaims(claimant_);
    } catch (const std::exception& e) {
      log::Error("outbox delivery failed", {{"error", e}});
    }
  }
  if (overran) throw *overran;
}

std::vector<Delivered> OutboxQueue::attempt(const notifier::Dispatcher& dispatcher,
                                            const store::OutboxEntry& entry,
                                            const notifier::Context& ctx) {
  std::vector<Delivered> posts =
      deliverMessage(outbox_, dispatcher, entry, ctx, options_.retry, complete_);
  // A retry may now be the earliest thing due.
  if (std::any_of(posts.begin(), posts.end(),
                  [](const Delivered& d) { return d.Result && !d.Result->IsSuccess(); }))
    wake();
  return posts;
}

app::Worker::Clock::time_point OutboxQueue::round(const app::Stopping& stopping) {
  // Without any channel the rows wait, queued, for the settings to name one (which wakes us).
  const auto dispatcher = dispatcher_();
  if (!dispatcher) return app::Worker::kIdle;
  // A read first: the claim is a write, and most wake-ups of most workers find nothing due.
  const std::optional<base::Time> due = outbox_.nextDue();
  if (!due) return app::Worker::kIdle;
  const base::Time now = base::Now();
  if (*due > now) {
    // Not below a floor: a row due now that another worker just took must not spin this one.
    return steady_clock::now() +
           std::max(duration_cast<milliseconds>(*due - now), milliseconds(10));
  }
  const std::vector<store::OutboxEntry> claimed = outbox_.claimDue(now, options_.batch, claimant_);
  for (const store::OutboxEntry& entry : claimed) {
    // Stopping: the rest go back to the queue when the worker has stopped.
    if (stopping.requested()) break;
    notifier::Context ctx;
    ctx.deadline = steady_clock::now() + options_.attemptLimit;
    ctx.cancelled = stopping.cancelled();
    deliverMessage(outbox_, *dispatcher, entry, ctx, options_.retry, complete_);
  }
  // Whatever was left due is looked at again at once.
  return claimed.empty() ? steady_clock::now() + milliseconds(10) : steady_clock::now();
}

}  // namespace veridy::delivery
