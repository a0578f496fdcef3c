#include "delivery/notification_run.h"

#include <algorithm>

#include "base/error.h"
#include "base/log.h"
#include "base/uuid.h"
#include "delivery/channels.h"
#include "delivery/messages.h"

namespace veridy::delivery {

using namespace std::chrono;

bool NotificationRun::waitFinished(milliseconds limit) {
  std::unique_lock lock(mu_);
  return done_.wait_for(lock, limit, [this] { return finished_; });
}

bool NotificationRun::finished() const {
  std::lock_guard lock(mu_);
  return finished_;
}

RunTally NotificationRun::tally() const {
  std::lock_guard lock(mu_);
  return tally_;
}

NotificationRuns::NotificationRuns(std::shared_ptr<db::Database> database, OutboxQueue& queue,
                                   const LinkBuilder& links, const tokens::Manager& tokens,
                                   RunOptions options)
    : db_(std::move(database)),
      queue_(queue),
      links_(links),
      tokens_(tokens),
      options_(options),
      worker_("notification runs", nullptr) {}

std::shared_ptr<NotificationRun> NotificationRuns::start(
    RunOrder order, std::shared_ptr<const notifier::Dispatcher> dispatcher) {
  auto run = std::make_shared<NotificationRun>();
  run->id_ = base::NewUUID();
  run->documentID_ = order.document.ID;
  run->dispatcher_ = dispatcher;
  {
    // Taken before anything is decided, so two presses at the same moment make one run.
    std::lock_guard lock(mu_);
    if (running_.contains(run->documentID_)) return nullptr;
    running_[run->documentID_] = run;
  }
  try {
    prepare(*run, std::move(order));
  } catch (const std::exception&) {
    std::lock_guard lock(mu_);
    running_.erase(run->documentID_);
    throw;
  }
  return launch(run);
}

void NotificationRuns::prepare(NotificationRun& r, RunOrder order) {
  NotificationRun* run = &r;
  const notifier::Dispatcher& dispatcher = *run->dispatcher_;
  const db::Document& doc = order.document;
  const std::string publicLink = links_.publicLink(doc, order.host);

  // Tokens, links and messages first, in target order; then every message enters the outbox
  // in one transaction, held by this process for its first attempt.
  for (db::User& user : order.recipients) {
    if (order.pendingOnly && order.acknowledged.contains(user.ID)) {
      ++run->skipped_;
      continue;
    }
    NotificationRun::Target target;
    target.user = std::move(user);
    std::string token;
    try {
      token = tokens_.Generate(doc.ID, target.user.ID);
    } catch (const std::exception& e) {
      log::Error("magic link generation failed",
                 {{"user", userLabel(target.user)}, {"document", doc.ID}, {"error", e}});
      ++run->tokenFailures_;
      run->targets_.push_back(std::move(target));
      continue;
    }
    const notifier::Message message =
        notifierMessage(doc.FriendlyName, links_.documentLink(doc, token, order.host), publicLink,
                        dispatcher.HasEmail());
    target.entries = outboxEntries(dispatcher, store::kKindNotification, doc.ID, target.user,
                                   message, [](std::string_view) { return true; });
    for (store::OutboxEntry& e : target.entries) e.RunID = run->id_;
    run->messages_ += static_cast<std::int64_t>(target.entries.size());
    run->targets_.push_back(std::move(target));
  }
  try {
    db_->transaction([&](db::Connection& c) {
      const base::Time now = base::Now();
      for (NotificationRun::Target& t : run->targets_)
        store::Outbox::enqueue(c, t.entries, now, queue_.claimant());
    });
  } catch (const std::exception&) {
    base::RethrowWrapped("queue messages");
  }
}

std::shared_ptr<NotificationRun> NotificationRuns::launch(
    const std::shared_ptr<NotificationRun>& run) {
  run->deadline_ = steady_clock::now() + options_.limit;
  const int workers = static_cast<int>(
      std::min<std::int64_t>(options_.parallel, run->messages_ > 0 ? run->targets() : 0));
  {
    std::lock_guard lock(run->mu_);
    run->workers_ = workers;
  }
  if (workers == 0) {
    finish(run);
    return run;
  }
  for (int i = 0; i < workers; ++i) {
    try {
      worker_.spawn([this, run](const app::Stopping& stopping) { attempt(run, stopping); });
    } catch (const std::exception& e) {
      // Shutting down: the messages stay queued for the outbox queue after the next start.
      log::Error("notification delivery aborted", {{"document", run->documentID_}, {"error", e}});
      bool last = false;
      {
        std::lock_guard lock(run->mu_);
        last = --run->workers_ == 0;
      }
      if (last) finish(run);
    }
  }
  return run;
}

void NotificationRuns::attempt(const std::shared_ptr<NotificationRun>& run,
                               const app::Stopping& stopping) {
  notifier::Context ctx;
  ctx.deadline = run->deadline_;
  ctx.cancelled = stopping.cancelled();
  for (;;) {
    std::size_t index = 0;
    {
      std::lock_guard lock(run->mu_);
      // Stopping: what was not attempted goes back to the outbox queue.
      if (run->next_ >= run->targets_.size() || stopping.requested()) break;
      index = run->next_++;
    }
    NotificationRun::Target& target = run->targets_[index];
    if (target.entries.empty()) continue;
    std::vector<Delivered> results;
    for (const store::OutboxEntry& entry : target.entries) {
      try {
        for (Delivered& d : queue_.attempt(*run->dispatcher_, entry, ctx)) {
          if (d.Result) results.push_back(std::move(d));
        }
      } catch (const std::exception& e) {
        // The recipient counts as not sent to; the run and the other deliveries go on.
        log::Error("notification delivery aborted",
                   {{"user", userLabel(target.user)}, {"error", e}});
      }
    }
    std::lock_guard lock(run->mu_);
    target.results = std::move(results);
  }
  bool last = false;
  {
    std::lock_guard lock(run->mu_);
    last = --run->workers_ == 0;
  }
  if (last) finish(run);
}

void NotificationRuns::finish(const std::shared_ptr<NotificationRun>& run) {
  RunTally tally;
  std::map<std::string, std::int64_t> shownSuccesses;
  std::map<std::string, std::int64_t> shownFailures;
  {
    std::lock_guard lock(run->mu_);
    std::unordered_set<std::string> reached;
    for (const NotificationRun::Target& t : run->targets_) {
      if (!t.results) continue;
      if (t.results->empty()) {
        ++tally.failures[std::string(kNoChannel)];
        log::Warn("no delivery channel for user",
                  {{"user", userLabel(t.user)}, {"document", run->documentID_}});
      }
      for (const Delivered& d : *t.results) {
        if (!d.Result->IsSuccess()) {
          ++tally.failures[d.Channel];
          log::Warn("notification failed", {{"user", userLabel(t.user)},
                                            {"channel", prettyChannelName(d.Channel)},
                                            {"document", run->documentID_},
                                            {"error", *d.Result->Error}});
          continue;
        }
        ++tally.successes[d.Channel];
        reached.insert(d.Reached.begin(), d.Reached.end());
      }
    }
    for (const NotificationRun::Target& t : run->targets_) {
      if (reached.contains(t.user.ID)) ++tally.notified;
    }
    if (run->tokenFailures_ > 0) tally.failures[std::string(kTokenFailure)] += run->tokenFailures_;
    for (const auto& [channel, n] : tally.successes)
      shownSuccesses[prettyChannelName(channel)] += n;
    for (const auto& [channel, n] : tally.failures) shownFailures[prettyChannelName(channel)] += n;
  }
  // Out of the document's way before anyone hears that the run ended.
  {
    std::lock_guard lock(mu_);
    if (auto it = running_.find(run->documentID_); it != running_.end() && it->second == run)
      running_.erase(it);
  }
  {
    std::lock_guard lock(run->mu_);
    run->tally_ = tally;
    run->finished_ = true;
  }
  run->done_.notify_all();
  log::Info("notify completed", {{"document", run->documentID_},
                                 {"sent", tally.notified},
                                 {"success", formatChannelCounts(shownSuccesses)},
                                 {"failure", formatChannelCounts(shownFailures)}});
}

std::shared_ptr<NotificationRun> NotificationRuns::inProgress(const std::string& documentID) const {
  std::lock_guard lock(mu_);
  const auto it = running_.find(documentID);
  return it == running_.end() ? nullptr : it->second;
}

}  // namespace veridy::delivery
