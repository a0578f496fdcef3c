#pragma once
// The notification services of the running server: the dispatcher over the configured channels,
// built from the current configuration at start and rebuilt whenever the settings change. A run
// reads the dispatcher once and keeps using it while a rebuild installs a new one.

#include <memory>
#include <shared_mutex>

#include "config/config.h"
#include "notifier/notifier.h"
#include "server/config_source.h"

namespace veridy::server {

// The e-mail channel the configuration asks for: SMTP when the provider is "smtp", otherwise
// the mail API when it is fully configured, else SMTP when that is; null when neither is.
std::shared_ptr<notifier::Notifier> buildEmailNotifier(const config::Config& cfg);

class NotifyServices {
 public:
  explicit NotifyServices(ConfigSource config) : config_(std::move(config)) {}

  // The current dispatcher; null when no channel is configured.
  std::shared_ptr<const notifier::Dispatcher> notify() const;

  // Builds the channels from the current configuration and installs them in place of the old
  // ones.
  void rebuildNotifyServices();

 private:
  ConfigSource config_;
  mutable std::shared_mutex mu_;
  std::shared_ptr<const notifier::Dispatcher> dispatcher_;
};

}  // namespace veridy::server
