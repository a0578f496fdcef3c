#pragma once
// Automatic reminders: at each round, every pending recipient whose plan says a reminder is due
// (store::reminderDue) gets one message per configured channel in the outbox, and the reminder
// is counted on the assignment in the same transaction, so a restart neither loses nor repeats
// it. Delivery is the outbox queue's; a reminder still queued when its recipient acknowledges
// or is archived is dropped before it goes out.
//
// The same round sends the join notices: a recipient assigned by joining a group that a
// document with reminders on is live-assigned to gets the document's ordinary notification,
// queued with the notice cleared in one transaction.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/worker.h"
#include "base/timefmt.h"
#include "db/database.h"
#include "delivery/link_builder.h"
#include "notifier/notifier.h"
#include "store/deadlines.h"
#include "store/groups.h"
#include "tokens/tokens.h"

namespace veridy::delivery {

enum class MessageKind;

// The recipient's message of `kind` with a freshly issued personal link; none (and a log line)
// when no token can be issued.
std::optional<notifier::Message> personalMessage(MessageKind kind, const LinkBuilder& links,
                                                 const tokens::Manager& tokens,
                                                 const db::Document& doc, const db::User& user,
                                                 std::optional<base::Time> dueAt,
                                                 const notifier::Dispatcher& dispatcher);

class Reminders final : public app::Service {
 public:
  using DispatcherSource = std::function<std::shared_ptr<const notifier::Dispatcher>()>;
  // The reminder for one recipient; none when no message can be made (no personal link).
  using MessageFor = std::function<std::optional<notifier::Message>(const store::ReminderCandidate&,
                                                                    const notifier::Dispatcher&)>;
  // The notification for a recipient who joined a group.
  using NoticeFor = std::function<std::optional<notifier::Message>(const store::JoinNotice&,
                                                                   const notifier::Dispatcher&)>;

  // The messages recipients receive: each with a freshly issued personal link.
  static MessageFor personalReminder(const LinkBuilder& links, const tokens::Manager& tokens);
  static NoticeFor personalNotice(const LinkBuilder& links, const tokens::Manager& tokens);

  // `queued` is told after a transaction that queued messages committed. Without `notice`,
  // join notices stay owed.
  Reminders(std::shared_ptr<db::Database> database, DispatcherSource dispatcher, MessageFor message,
            std::function<void()> queued = {}, NoticeFor notice = {},
            std::chrono::milliseconds interval = std::chrono::minutes(1));

  // Queues every reminder due at `now` and every join notice owed; the number of recipients
  // messaged. Without a channel nothing is queued and nothing is counted: both wait for one.
  std::int64_t runDue(base::Time now);

  // What an administrator's "send a reminder now" did.
  struct Sent {
    std::int64_t reminded = 0;      // recipients with a reminder queued
    std::int64_t acknowledged = 0;  // already acknowledged: nothing sent
    std::int64_t unreachable = 0;   // no channel reaches them, or no link could be made
  };
  // Queues a reminder now for each recipient of the document who has not acknowledged, in one
  // transaction, each counted on the assignment like an automatic one (so the plan's next
  // reminder keeps its spacing). `dueAt` gives each recipient's due date in force. Nothing is
  // queued without a channel (nullopt).
  std::optional<Sent> remindNow(const db::Document& doc, const std::vector<db::User>& recipients,
                                const std::function<std::optional<base::Time>(const std::string&)>& dueAt,
                                base::Time now);

  // The background service: a round every interval (plans count in days, so a minute is on
  // time; the rounds only read until something is due).
  std::string_view name() const override { return "reminders"; }
  void start() override { worker_.start(); }
  void stop(std::chrono::steady_clock::time_point deadline) override { worker_.stop(deadline); }

 private:
  std::int64_t queueJoinNotices(const notifier::Dispatcher& dispatcher, base::Time now);

  std::shared_ptr<db::Database> db_;
  DispatcherSource dispatcher_;
  MessageFor message_;
  std::function<void()> queued_;
  NoticeFor notice_;
  app::Worker worker_;
};

}  // namespace veridy::delivery
