/*
 * Wires the sending side together and puts single mails into the outbox. The queue and the
 * reminders fetch the dispatcher from the shared channels through a callback, so a rebuild reaches
 * them without being handed over. Both mail functions follow one path: take the dispatcher,
 * compose the message, turn it into outbox entries for the e-mail channel, store them in a
 * transaction, then wake the queue.
 */
#include "delivery/delivery.h"

#include "base/log.h"
#include "base/strings.h"
#include "delivery/messages.h"
#include "store/outbox.h"

namespace veridy::delivery {

namespace {

// One allowance for the three services together, not five seconds for each.
constexpr auto kStopGrace = std::chrono::seconds(5);

}  // namespace

namespace {

// `links` is captured by reference, so it has to outlive each copy of the returned function,
// including the one handed to the queue.
MessageCompletion accountLinksFor(const std::shared_ptr<db::Database>& database,
                                  const tokens::AccountLinks& links) {
  // Holds the database itself, not the wing: the queue is shared with the application's
  // services and may be stopped after the wing is gone. The links belong to the application.
  return [database, &links](const store::OutboxEntry& entry) {
    store::Admins admins(*database);
    return completeAccountMessage(entry, admins, links);
  };
}

}  // namespace

// Members initialise in the order of their declaration: config_ copies the source before links_
// moves from the parameter, and queue_ and links_ exist before runs_ and reminders_ are built from
// them.
Delivery::Delivery(config::Source config, std::shared_ptr<db::Database> database,
                   const tokens::Manager& tokens, const tokens::AccountLinks& accountLinks,
                   DeliveryOptions options)
    : config_(config),
      database_(database),
      tokens_(tokens),
      links_(std::move(config), tokens),
      queue_(std::make_shared<OutboxQueue>(
          database, [this] { return channels_.current(); }, options.queue,
          accountLinksFor(database, accountLinks))),
      runs_(std::make_shared<NotificationRuns>(database, *queue_, links_, tokens, options.runs)),
      reminders_(std::make_shared<Reminders>(
          database, [this] { return channels_.current(); },
          Reminders::personalReminder(links_, tokens), [queue = queue_] { queue->wake(); },
          Reminders::personalNotice(links_, tokens), options.reminderInterval)) {}

Delivery::~Delivery() {
  const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
  for (app::Service* service :
       std::initializer_list<app::Service*>{reminders_.get(), runs_.get(), queue_.get()}) {
    // An exception leaving a destructor would end the process. Catching it per service also means
    // the remaining ones are still stopped.
    try {
      service->stop(deadline);
    } catch (const std::exception& e) {
      log::Error("background service did not stop cleanly",
                 {{"service", std::string(service->name())}, {"error", e}});
    }
  }
}

void Delivery::registerServices(app::Services& services) {
  services.add(queue_);
  services.add(runs_);
  services.add(reminders_);
}

std::shared_ptr<const notifier::Dispatcher> Delivery::rebuildChannels() {
  auto dispatcher = channels_.rebuild(*config_());
  // Woken after the new dispatcher is installed; a look taken earlier could still find the old
  // one.
  queue_->wake();
  return dispatcher;
}

bool Delivery::emailConfigured() const {
  const auto dispatcher = channels_.current();
  return dispatcher && dispatcher->HasEmail();
}

bool Delivery::queueAccountMail(AccountMailKind kind, const db::Admin& admin,
                                std::string_view setPasswordURL) {
  const auto dispatcher = channels_.current();
  if (!dispatcher || !dispatcher->HasEmail() || admin.Email.empty()) return false;
  // outboxEntries works on a db::User, so the account address is filled in as both name and
  // address.
  db::User recipient;
  recipient.Name = admin.Email;
  recipient.Email = admin.Email;
  const notifier::Message message =
      accountMessage(kind, admin.Email, setPasswordURL, brandingOf(*config_()));
  std::vector<store::OutboxEntry> entries =
      outboxEntries(*dispatcher, outboxKindOf(kind), "", recipient, message,
                    [](std::string_view channel) { return channel == notifier::kChannelEmail; });
  if (entries.empty()) return false;
  database_->transaction(
      [&](db::Connection& c) { store::Outbox::enqueue(c, entries, base::Now()); });
  // The transaction has ended by now, so a worker that looks at once can find the entries.
  queue_->wake();
  return true;
}

bool Delivery::canSendNewLink(const db::User& user) const {
  const auto dispatcher = channels_.current();
  return dispatcher && dispatcher->HasEmail() && user.Email && !base::TrimSpace(*user.Email).empty();
}

bool Delivery::queueNewLink(const db::Document& doc, const db::User& user, std::optional<base::Time> dueAt) {
  const auto dispatcher = channels_.current();
  if (!dispatcher || !canSendNewLink(user)) return false;
  const std::optional<notifier::Message> message =
      personalMessage(MessageKind::NewLink, links_, tokens_, doc, user, dueAt, *dispatcher);
  // No message means no link could be issued; nothing has been stored at this point.
  if (!message) return false;
  std::vector<store::OutboxEntry> entries =
      outboxEntries(*dispatcher, store::kKindNewLink, doc.ID, user, *message,
                    [](std::string_view channel) { return channel == notifier::kChannelEmail; });
  if (entries.empty()) return false;
  database_->transaction([&](db::Connection& c) { store::Outbox::enqueue(c, entries, base::Now()); });
  queue_->wake();
  return true;
}

}  // namespace veridy::delivery
