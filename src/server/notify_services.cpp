#include "server/notify_services.h"

#include <mutex>

#include "notifier/email.h"
#include "notifier/relaybox.h"
#include "notifier/webhook.h"

namespace veridy::server {

std::shared_ptr<notifier::Notifier> buildEmailNotifier(const config::Config& cfg) {
  if (cfg.EmailProvider == "smtp") return notifier::NewEmailNotifier(cfg.SMTP);
  if (auto relaybox = notifier::NewRelayboxNotifier(cfg.Relaybox)) return relaybox;
  return notifier::NewEmailNotifier(cfg.SMTP);
}

std::shared_ptr<const notifier::Dispatcher> NotifyServices::notify() const {
  std::shared_lock lock(mu_);
  return dispatcher_;
}

void NotifyServices::rebuildNotifyServices() {
  const auto cfg = config_();
  // In this order: e-mail, Slack, Rocket.Chat; the dispatcher drops those not configured.
  auto dispatcher = notifier::NewDispatcher({buildEmailNotifier(*cfg), notifier::NewSlackNotifier(cfg->SlackWebhookURL),
                                             notifier::NewRocketChatNotifier(cfg->RocketChatWebhookURL)});
  std::shared_ptr<const notifier::Dispatcher> next;
  if (!dispatcher->notifiers().empty()) next = std::move(dispatcher);
  std::unique_lock lock(mu_);
  dispatcher_ = std::move(next);
}

}  // namespace veridy::server
