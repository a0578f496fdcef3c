#pragma once
// The delivery wing: everything about sending, owned in one place. The configured channels,
// the outbox queue and its workers, the notification runs, the reminders and join notices, and
// the personal links they carry. It never needs a request; the back office and the daily report
// use it, and it uses only the records and the channels below it.

#include <memory>

#include "app/services.h"
#include "config/config.h"
#include "db/database.h"
#include "delivery/account_mail.h"
#include "delivery/channels.h"
#include "delivery/link_builder.h"
#include "delivery/notification_run.h"
#include "delivery/outbox_queue.h"
#include "delivery/reminders.h"
#include "tokens/account_links.h"
#include "tokens/tokens.h"

namespace veridy::delivery {

struct DeliveryOptions {
  QueueOptions queue;
  RunOptions runs;
  std::chrono::milliseconds reminderInterval = std::chrono::minutes(1);
};

class Delivery {
 public:
  Delivery(config::Source config, std::shared_ptr<db::Database> database,
           const tokens::Manager& tokens, const tokens::AccountLinks& accountLinks,
           DeliveryOptions options = {});
  // Stops the wing's background work if the application has not already.
  ~Delivery();
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;

  // The wing's background services, in the order they start: the outbox queue, the runs, the
  // reminders. They stop in the other order, so the queue takes back what the others held.
  void registerServices(app::Services& services);

  // Builds the channels from the current configuration and installs them; the queue looks
  // again at once, for messages that waited for a channel. The new dispatcher, or null.
  std::shared_ptr<const notifier::Dispatcher> rebuildChannels();

  Channels& channels() { return channels_; }
  OutboxQueue& queue() { return *queue_; }
  NotificationRuns& runs() { return *runs_; }
  Reminders& reminders() { return *reminders_; }
  const LinkBuilder& links() const { return links_; }

  // Whether a fresh personal link can go to this recipient: the e-mail channel is configured
  // and the recipient has an address on file.
  bool canSendNewLink(const db::User& user) const;
  // Queues a fresh personal link to the recipient's address on file (never to any other), for
  // a recipient whose link expired. False when it cannot go (see canSendNewLink), or no link can
  // be issued.
  bool queueNewLink(const db::Document& doc, const db::User& user, std::optional<base::Time> dueAt);

  // Whether mail can go out at all: the e-mail channel is configured.
  bool emailConfigured() const;
  // Queues an account message (a password reset, an invitation) to the administrator's own
  // address; `setPasswordURL` is the absolute address of kSetPasswordPath. False when e-mail is
  // not configured.
  bool queueAccountMail(AccountMailKind kind, const db::Admin& admin,
                        std::string_view setPasswordURL);

 private:
  config::Source config_;
  std::shared_ptr<db::Database> database_;
  const tokens::Manager& tokens_;
  Channels channels_;
  LinkBuilder links_;
  std::shared_ptr<OutboxQueue> queue_;
  std::shared_ptr<NotificationRuns> runs_;
  std::shared_ptr<Reminders> reminders_;
};

}  // namespace veridy::delivery
