#pragma once
// The configured channels: the dispatcher over them, built from the configuration at start and
// rebuilt whenever the settings change. A delivery reads the dispatcher once and keeps using it
// while a rebuild installs a new one. Also the channels' names as people read them.

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "db/models.h"
#include "notifier/notifier.h"

namespace veridy::delivery {

// Not channels: the two pseudo-entries of a run's failures, a recipient no channel could reach
// and a recipient whose personal link could not be made.
inline constexpr std::string_view kNoChannel = "no_channel";
inline constexpr std::string_view kTokenFailure = "token";

// "email" → "Email", "slack" → "Slack", "rocketchat" → "Rocket.Chat", the two pseudo-entries
// → "No channel configured" and "Magic link", empty → "Unknown channel"; anything else as given.
std::string prettyChannelName(std::string_view channel);

// What sending to `people` now would do, asked before a notification run sends anything:
// "Send to 137 people now? 135 by e-mail, 137 Slack posts (96 naming them); 2 have no e-mail
// address." With `announcements`, a chat channel makes one post naming those it can. Without a
// dispatcher (nothing configured), says that nothing can be sent.
std::string describeRun(const notifier::Dispatcher* dispatcher, bool announcements,
                        const std::vector<db::User>& people);

// "Email (3), Slack (2)": the counts by display name in byte order of the names; "none" when
// there are none.
std::string formatChannelCounts(const std::map<std::string, std::int64_t>& counts);

// A run's counts by raw channel name as people read them, by display name in byte order:
// messages to one recipient by their number, a channel's announcement posts as such. "Email (3),
// Slack (1 announcement)", "Rocket.Chat (2 announcement posts)"; "none" when there are none.
// Without announcements exactly formatChannelCounts of the display names.
std::string formatRunCounts(const std::map<std::string, std::int64_t>& messages,
                            const std::map<std::string, std::int64_t>& announcementPosts);

// The e-mail channel the configuration asks for: SMTP when the provider is "smtp", otherwise
// the mail API when it is fully configured, else SMTP when that is; null when neither is. SMTP
// greets its server with the host of base_url (the machine's name without one). Every channel
// trusts the private CA file (tls_ca_file) besides the system's store.
std::shared_ptr<notifier::Notifier> buildEmailNotifier(const config::Config& cfg);

// The chat channel of that name ("slack", "rocketchat") from its webhook URL; null when the URL
// is empty or the name is no chat channel's.
std::shared_ptr<notifier::Notifier> buildChatNotifier(const config::Config& cfg,
                                                      std::string_view channel);

class Channels {
 public:
  // Handed to every dispatcher built from now on.
  void setObserver(notifier::DeliveryObserver observer);

  // Builds e-mail, Slack and Rocket.Chat (those configured, in that order) and installs their
  // dispatcher in place of the old one; the new one, or null when no channel is configured.
  std::shared_ptr<const notifier::Dispatcher> rebuild(const config::Config& cfg);

  // The current dispatcher; null when no channel is configured.
  std::shared_ptr<const notifier::Dispatcher> current() const;

 private:
  mutable std::shared_mutex mu_;
  notifier::DeliveryObserver observer_;
  std::shared_ptr<const notifier::Dispatcher> dispatcher_;
};

}  // namespace veridy::delivery
