#pragma once
// A notification run: one document's chosen recipients each receive, over every configured
// channel, a message with their personal link; or, when the run announces in the chat
// channels, their e-mail alone and one announcement per chat channel that names everyone it
// can mention (delivery/announcement.h). start() decides who, makes the links and
// messages, and commits every message to the outbox in one transaction before it returns; the
// first attempts then run on the wing's own threads, at most four recipients at once and
// within the run's limit of two minutes, so a caller never waits on a peer. A first attempt
// that fails for a passing reason is retried by the outbox queue like any other message.
//
// While a run makes its first attempts it is known by its document, so that a second press of
// the button does not send everything twice.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "app/worker.h"
#include "db/database.h"
#include "db/models.h"
#include "delivery/link_builder.h"
#include "delivery/outbox_queue.h"
#include "notifier/notifier.h"
#include "tokens/tokens.h"

namespace veridy::delivery {

// Who a run is for.
struct RunOrder {
  db::Document document;
  // The document's recipients with an active user, in the order they were loaded.
  std::vector<db::User> recipients;
  // Only those who have not acknowledged: `acknowledged` are skipped.
  bool pendingOnly = false;
  std::unordered_set<std::string> acknowledged;
  // Stands in for the base URL in the links while none is configured.
  std::string host;
  // One announcement per chat channel in place of a post per recipient.
  bool chatAnnouncement = false;
  // The document's due date, which an announcement names.
  std::optional<base::Time> dueAt;
  // The id of the request that started the run: what the run's workers log carries it too.
  std::string requestID;
};

// The outcome of a run's first attempts, counted by raw channel name: messages to one recipient
// apart from announcement posts. The failures also hold kNoChannel (recipients no channel could
// reach) and kTokenFailure (no personal link).
struct RunTally {
  std::map<std::string, std::int64_t> successes;
  std::map<std::string, std::int64_t> failures;
  // By raw channel name, for each channel that failed: the plain words (notifier/failure.h) of
  // its most common failure, the one worth fixing first.
  std::map<std::string, std::string> commonFailure;
  std::map<std::string, std::int64_t> announcementPosts;
  std::map<std::string, std::int64_t> failedAnnouncementPosts;
  // Recipients reached: their e-mail was accepted, or a chat post that mentioned them.
  std::int64_t notified = 0;
};

class NotificationRun {
 public:
  const std::string& id() const { return id_; }
  const std::string& documentID() const { return documentID_; }
  // Recipients chosen, recipients skipped as acknowledged, and messages queued (announcement
  // posts included).
  std::int64_t targets() const { return static_cast<std::int64_t>(targets_.size()); }
  std::int64_t skipped() const { return skipped_; }
  std::int64_t messages() const { return messages_; }

  // Waits at most `limit` for every first attempt to have been made; true when they have.
  bool waitFinished(std::chrono::milliseconds limit);
  bool finished() const;
  // Final once finished.
  RunTally tally() const;

 private:
  friend class NotificationRuns;
  struct Target {
    db::User user;
    std::vector<store::OutboxEntry> entries;        // empty: nothing to send them on their own
    std::optional<std::vector<Delivered>> results;  // none: no attempt was made
  };
  // A post of an announcement.
  struct Post {
    store::OutboxEntry entry;
    std::optional<std::vector<Delivered>> results;  // more than one when it was split
  };
  // The work of the run's tasks, by index: the announcement posts first, then the recipients.
  std::size_t jobs() const { return posts_.size() + targets_.size(); }

  void finish();

  std::string id_;
  std::string documentID_;
  std::string requestID_;
  std::vector<Target> targets_;
  std::vector<Post> posts_;
  std::int64_t skipped_ = 0;
  std::int64_t messages_ = 0;
  std::int64_t tokenFailures_ = 0;
  std::chrono::steady_clock::time_point deadline_{};
  std::shared_ptr<const notifier::Dispatcher> dispatcher_;

  mutable std::mutex mu_;
  std::condition_variable done_;
  std::size_t next_ = 0;  // the next job to attempt
  int workers_ = 0;       // tasks still attempting
  bool finished_ = false;
  RunTally tally_;
};

struct RunOptions {
  // The limit of a run's first attempts; what still waits on a peer then is cancelled.
  std::chrono::milliseconds limit = std::chrono::seconds(120);
  // Recipients in delivery at once: bounds the outgoing connections of one run.
  int parallel = 4;
};

class NotificationRuns final : public app::Service {
 public:
  NotificationRuns(std::shared_ptr<db::Database> database, OutboxQueue& queue,
                   const LinkBuilder& links, const tokens::Manager& tokens,
                   RunOptions options = {});

  // Chooses the targets, makes their personal links and messages, commits the outbox rows and
  // hands the first attempts to the run's threads. Null when a run of the same document is
  // still making its first attempts (nothing is done then); throws "queue messages: cause"
  // when the rows could not be written (nothing was queued then).
  std::shared_ptr<NotificationRun> start(RunOrder order,
                                         std::shared_ptr<const notifier::Dispatcher> dispatcher);

  // The run of this document whose first attempts are still being made; null when none is.
  std::shared_ptr<NotificationRun> inProgress(const std::string& documentID) const;

  std::string_view name() const override { return "notification runs"; }
  void start() override { worker_.start(); }
  // A run stopped half-way leaves its remaining messages to the outbox queue.
  void stop(std::chrono::steady_clock::time_point deadline) override { worker_.stop(deadline); }

 private:
  void prepare(NotificationRun& run, RunOrder order);
  // The run's announcement rows: one or more posts per chat channel, for every target.
  std::vector<store::OutboxEntry> announcement(const NotificationRun& run, const RunOrder& order,
                                               const std::string& publicLink);
  std::shared_ptr<NotificationRun> launch(const std::shared_ptr<NotificationRun>& run);
  void attempt(const std::shared_ptr<NotificationRun>& run, const app::Stopping& stopping);
  void finish(const std::shared_ptr<NotificationRun>& run);

  std::shared_ptr<db::Database> db_;
  OutboxQueue& queue_;
  const LinkBuilder& links_;
  const tokens::Manager& tokens_;
  RunOptions options_;

  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<NotificationRun>> running_;  // by document
  app::Worker worker_;
};

}  // namespace veridy::delivery
