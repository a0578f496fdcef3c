/*
 * Sends one document's messages to its recipients and tallies the outcome. start() reserves the
 * document, prepare() builds and commits the outbox rows on the caller's thread, launch() spawns
 * up to `parallel` tasks, and each attempt() task takes jobs until none are left or the worker is
 * stopping. Whoever brings the count of tasks to zero calls finish(), which frees the document and
 * publishes the tally. The registry's mutex guards which run holds a document, while each run's
 * own mutex guards its job index, results and end state; the two are never held together.
 */
#include "delivery/notification_run.h"

#include <algorithm>

#include "base/error.h"
#include "base/log.h"
#include "base/uuid.h"
#include "delivery/announcement.h"
#include "delivery/channels.h"
#include "delivery/messages.h"
#include "store/deadlines.h"

namespace veridy::delivery {

using namespace std::chrono;

// The predicate covers spurious wake-ups and a run that ended before the call, which returns true
// at once. False means only that the limit passed: the run goes on and may be waited for again.
bool NotificationRun::waitFinished(milliseconds limit) {
  std::unique_lock lock(mu_);
  return done_.wait_for(lock, limit, [this] { return finished_; });
}

bool NotificationRun::finished() const {
  std::lock_guard lock(mu_);
  return finished_;
}

// A copy taken under the lock. Until finish() stores the whole tally at the end, this is an empty
// one, never a partial count.
RunTally NotificationRun::tally() const {
  std::lock_guard lock(mu_);
  return tally_;
}

// The queue, links and tokens are held by reference and must outlive this object. The worker gets
// no round function of its own; its work comes from launch() through spawn.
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
  // The ids are copied out before `order` is moved into prepare(), because the error path and the
  // later stages still need them.
  run->documentID_ = order.document.ID;
  run->requestID_ = order.requestID;
  // The run keeps the dispatcher its rows were made for, so its first attempts use the same set of
  // channels even if another dispatcher is in use by then.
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
    // Gives the reservation back. Left in place, it would make every later start() for this
    // document return null.
    std::lock_guard lock(mu_);
    running_.erase(run->documentID_);
    throw;
  }
  // Called with the registry unlocked: launch() may call finish() directly, and that takes the
  // same mutex.
  return launch(run);
}

void NotificationRuns::prepare(NotificationRun& r, RunOrder order) {
  NotificationRun* run = &r;
  const notifier::Dispatcher& dispatcher = *run->dispatcher_;
  const db::Document& doc = order.document;
  const std::string publicLink = links_.publicLink(doc, order.host);
  const Branding branding = brandingOf(*links_.config()());
  // A link sent for a due date lives the lifetime past it, and the message names the date.
  store::Deadlines deadlines(*db_);
  // Both kinds of due date are read once for the whole document, not once per recipient. An
  // override wins: with the document due on the 15th and an override for the 20th, that
  // recipient's token and message both use the 20th.
  const std::optional<base::Time> documentDue = deadlines.forDocument(doc.ID).DueAt;
  const std::map<std::string, base::Time> ownDue = deadlines.overrides(doc.ID);
  const base::Time now = base::Now();

  // Tokens, links and messages first, in target order; then every message enters the outbox
  // in one transaction, held by this process for its first attempt.
  for (db::User& user : order.recipients) {
    // The acknowledged set matters only together with pendingOnly; without it, people who have
    // acknowledged get the message again.
    if (order.pendingOnly && order.acknowledged.contains(user.ID)) {
      ++run->skipped_;
      continue;
    }
    NotificationRun::Target target;
    target.user = std::move(user);
    std::optional<base::Time> dueAt = documentDue;
    if (const auto own = ownDue.find(target.user.ID); own != ownDue.end()) dueAt = own->second;
    std::string token;
    try {
      token = tokens_.Generate(doc.ID, target.user.ID, dueAt);
    } catch (const std::exception& e) {
      log::Error("magic link generation failed",
                 {{"user", userLabel(target.user)}, {"document", doc.ID}, {"error", e}});
      ++run->tokenFailures_;
      // Kept without entries: the recipient still counts among the targets and can be named in an
      // announcement, which needs only the public link. One failed token does not stop the others.
      run->targets_.push_back(std::move(target));
      continue;
    }
    MessageFacts facts;
    facts.document = &doc;
    facts.recipientName = target.user.Name;
    facts.dueAt = dueAt;
    facts.personalLink = links_.documentLink(doc, token, order.host);
    facts.publicLink = publicLink;
    facts.emailConfigured = dispatcher.HasEmail();
    facts.now = now;
    const notifier::Message message = composeMessage(facts, branding);
    const bool announced = order.chatAnnouncement;
    // With an announcement the filter lets only e-mail through, so nobody gets a chat post of
    // their own beside the shared one. Without one, each channel of the dispatcher gets a row.
    target.entries = outboxEntries(
        dispatcher, store::kKindNotification, doc.ID, target.user, message,
        [announced](std::string_view c) { return !announced || c == notifier::kChannelEmail; });
    for (store::OutboxEntry& e : target.entries) e.RunID = run->id_;
    run->messages_ += static_cast<std::int64_t>(target.entries.size());
    run->targets_.push_back(std::move(target));
  }
  std::vector<store::OutboxEntry> posts;
  if (order.chatAnnouncement && !run->targets_.empty())
    posts = announcement(*run, order, publicLink);
  try {
    db_->transaction([&](db::Connection& c) {
      store::Outbox::enqueue(c, posts, now, queue_.claimant());
      for (NotificationRun::Target& t : run->targets_)
        store::Outbox::enqueue(c, t.entries, now, queue_.claimant());
    });
  } catch (const std::exception&) {
    base::RethrowWrapped("queue messages");
  }
  // Counted and stored only after the commit. The posts' results start as none, which finish()
  // reads as never attempted.
  run->messages_ += static_cast<std::int64_t>(posts.size());
  for (store::OutboxEntry& e : posts) run->posts_.push_back({std::move(e), std::nullopt});
}

std::vector<store::OutboxEntry> NotificationRuns::announcement(const NotificationRun& run,
                                                               const RunOrder& order,
                                                               const std::string& publicLink) {
  std::vector<db::User> people;
  people.reserve(run.targets_.size());
  // Taken from targets_, since prepare() has moved the users out of order.recipients. Those
  // skipped as acknowledged are therefore left out of the count and the mentions.
  for (const NotificationRun::Target& t : run.targets_) people.push_back(t.user);
  const std::string sentence =
      announcementSentence(static_cast<std::int64_t>(people.size()), order.document.FriendlyName,
                           order.dueAt, publicLink);
  std::vector<store::OutboxEntry> posts =
      announcementEntries(*run.dispatcher_, order.document.ID, sentence, people);
  for (store::OutboxEntry& e : posts) e.RunID = run.id_;
  return posts;
}

std::shared_ptr<NotificationRun> NotificationRuns::launch(
    const std::shared_ptr<NotificationRun>& run) {
  // One deadline for the whole run, not per message: with a limit of 120 seconds, a job taken up
  // after 110 has 10 left.
  run->deadline_ = steady_clock::now() + options_.limit;
  // No more tasks than jobs: with parallel 4, one post and two recipients make three tasks. With
  // no messages at all there are no tasks, and the run finishes before start() returns.
  const int workers = static_cast<int>(std::min<std::int64_t>(
      options_.parallel, run->messages_ > 0 ? static_cast<std::int64_t>(run->jobs()) : 0));
  {
    // The full count is set before the first spawn. Counting up while spawning would let a quick
    // task reach zero early and finish the run while others still work.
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
      // A task that could not be spawned is taken off the count here, as attempt() does for
      // itself. If two of four fail, the other two bring the count to zero; if all fail, this
      // thread finishes the run.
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
  // A thread of the pool, not the request's: the request's id is set here for what it logs.
  std::optional<log::ScopedAttr> requestScope;
  if (!run->requestID_.empty()) requestScope.emplace("request_id", run->requestID_);
  notifier::Context ctx;
  ctx.deadline = run->deadline_;
  ctx.cancelled = stopping.cancelled();
  for (;;) {
    std::size_t index = 0;
    {
      std::lock_guard lock(run->mu_);
      // Stopping: what was not attempted goes back to the outbox queue.
      if (run->next_ >= run->jobs() || stopping.requested()) break;
      // Taken under the lock, so each job goes to exactly one task, which may then use its post or
      // target without the lock until it stores the results.
      index = run->next_++;
    }
    if (index < run->posts_.size()) {
      NotificationRun::Post& post = run->posts_[index];
      std::vector<Delivered> results;
      try {
        results = queue_.attempt(*run->dispatcher_, post.entry, ctx);
      } catch (const std::exception& e) {
        // Counts as not posted; the run and the other deliveries go on.
        log::Error("notification delivery aborted",
                   {{"channel", post.entry.Channel}, {"error", e}});
      }
      std::lock_guard lock(run->mu_);
      post.results = std::move(results);
      continue;
    }
    // Posts come first in the index: with two posts, indexes 0 and 1 are posts and index 2 is the
    // first recipient.
    NotificationRun::Target& target = run->targets_[index - run->posts_.size()];
    // The results stay none, so finish() passes over this recipient. One without a token is thus
    // counted once, through tokenFailures_, and not also as lacking a channel.
    if (target.entries.empty()) continue;
    std::vector<Delivered> results;
    for (const store::OutboxEntry& entry : target.entries) {
      try {
        for (Delivered& d : queue_.attempt(*run->dispatcher_, entry, ctx)) {
          // Outcomes without a result are dropped here, and finish() relies on that when it reads
          // a recipient's results unchecked. If nothing remains, the list is empty but present,
          // unlike a recipient never attempted.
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

// Runs once per run, after the last task has stored its results. The tally is built in a local and
// published at the end.
void NotificationRuns::finish(const std::shared_ptr<NotificationRun>& run) {
  RunTally tally;
  std::map<std::string, std::map<std::string, std::int64_t>> failureWords;  // channel → words → n
  {
    std::lock_guard lock(run->mu_);
    std::unordered_set<std::string> reached;
    for (const NotificationRun::Post& p : run->posts_) {
      if (!p.results) continue;
      // A post that was split has several outcomes, each counted as a post of its own. Unlike
      // recipients' results, these may lack a result and are checked.
      for (const Delivered& d : *p.results) {
        if (!d.Result) continue;
        if (!d.Result->IsSuccess()) {
          ++tally.failedAnnouncementPosts[d.Channel];
          ++failureWords[d.Channel][notifier::describeFailure(*d.Result).plain];
          log::Warn("notification failed", {{"user", "announcement"},
                                            {"channel", prettyChannelName(d.Channel)},
                                            {"document", run->documentID_},
                                            {"error", *d.Result->Error}});
          continue;
        }
        ++tally.announcementPosts[d.Channel];
        reached.insert(d.Reached.begin(), d.Reached.end());
      }
    }
    for (const NotificationRun::Target& t : run->targets_) {
      if (!t.results) continue;
      // An announcement was posted for everyone, as a post of their own would have been.
      if (t.results->empty() && run->posts_.empty()) {
        ++tally.failures[std::string(kNoChannel)];
        log::Warn("no delivery channel for user",
                  {{"user", userLabel(t.user)}, {"document", run->documentID_}});
      }
      for (const Delivered& d : *t.results) {
        if (!d.Result->IsSuccess()) {
          ++tally.failures[d.Channel];
          ++failureWords[d.Channel][notifier::describeFailure(*d.Result).plain];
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
    // Counts people, not messages: someone reached by both e-mail and chat adds two successes but
    // one here.
    for (const NotificationRun::Target& t : run->targets_) {
      if (reached.contains(t.user.ID)) ++tally.notified;
    }
    if (run->tokenFailures_ > 0) tally.failures[std::string(kTokenFailure)] += run->tokenFailures_;
  }
  for (const auto& [channel, counts] : failureWords) {
    // On a tie the first in alphabetical order wins, since the map is sorted and max_element keeps
    // the first maximum: counts of 2, 5 and 5 give the second entry.
    const auto most =
        std::max_element(counts.begin(), counts.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; });
    tally.commonFailure[channel] = most->first;
  }
  // Out of the document's way before anyone hears that the run ended.
  {
    std::lock_guard lock(mu_);
    if (auto it = running_.find(run->documentID_); it != running_.end() && it->second == run)
      running_.erase(it);
  }
  {
    // Tally and flag change under one lock, so whoever sees the run finished also reads its final
    // tally.
    std::lock_guard lock(run->mu_);
    run->tally_ = tally;
    run->finished_ = true;
  }
  run->done_.notify_all();
  log::Info("notify completed",
            {{"document", run->documentID_},
             {"sent", tally.notified},
             {"success", formatRunCounts(tally.successes, tally.announcementPosts)},
             {"failure", formatRunCounts(tally.failures, tally.failedAnnouncementPosts)}});
}

// The caller shares ownership, so the run stays usable after finish() has dropped it from the map.
// A run still being prepared is returned too.
std::shared_ptr<NotificationRun> NotificationRuns::inProgress(const std::string& documentID) const {
  std::lock_guard lock(mu_);
  const auto it = running_.find(documentID);
  return it == running_.end() ? nullptr : it->second;
}

}  // namespace veridy::delivery
