#pragma once
// Automatic reminders: at each tick, every pending recipient whose plan says a reminder is due
// (store::reminderDue) gets one message per configured channel in the outbox, and the reminder
// is counted on the assignment in the same transaction, so a restart neither loses nor repeats
// it. Delivery is the delivery queue's; a reminder still queued when its recipient acknowledges
// or is archived is dropped before it goes out.
//
// The same tick sends the join notices: a recipient assigned by joining a group that a
// document with reminders on is live-assigned to gets the document's ordinary notification,
// queued with the notice cleared in one transaction.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/timefmt.h"
#include "db/database.h"
#include "notifier/notifier.h"
#include "scheduler/delivery_queue.h"
#include "store/deadlines.h"
#include "store/groups.h"

namespace veridy::scheduler {

class Reminders {
 public:
  // The reminder for one recipient (the personal link made here); none when no link can be made.
  using MessageFor = std::function<std::optional<notifier::Message>(const store::ReminderCandidate&,
                                                                    const notifier::Dispatcher&)>;

  // The notification for a recipient who joined a group (the personal link made here).
  using NoticeFor = std::function<std::optional<notifier::Message>(const store::JoinNotice&,
                                                                   const notifier::Dispatcher&)>;

  // Without `notice`, join notices stay owed.
  Reminders(std::shared_ptr<db::Database> database, DeliveryQueue::DispatcherSource dispatcher,
            MessageFor message, std::function<void()> queued = {}, NoticeFor notice = {});
  ~Reminders();
  Reminders(const Reminders&) = delete;
  Reminders& operator=(const Reminders&) = delete;

  // Queues every reminder due at `now` and every join notice owed; the number of recipients
  // messaged. Without a channel nothing is queued and nothing is counted: both wait for one.
  std::int64_t runDue(base::Time now);

  // A timer that runs runDue every `interval` until stop.
  void start(std::chrono::milliseconds interval);
  bool stop(std::chrono::steady_clock::time_point deadline);

 private:
  std::shared_ptr<db::Database> db_;
  DeliveryQueue::DispatcherSource dispatcher_;
  MessageFor message_;
  std::function<void()> queued_;
  NoticeFor notice_;

  std::int64_t queueJoinNotices(const notifier::Dispatcher& dispatcher, base::Time now);

  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool running_ = false;
  std::condition_variable finished_;
  std::thread timer_;
};

}  // namespace veridy::scheduler
