#pragma once
// The e-mail channel over a Relaybox server, an e-mail delivery service with an HTTP interface:
// one authenticated JSON POST per recipient, after which the service delivers the e-mail.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "config/config.h"
#include "notifier/http_post.h"
#include "notifier/notifier.h"

namespace veridy::notifier {

class RelayboxNotifier final : public Notifier {
 public:
  static constexpr std::chrono::milliseconds kTimeout = std::chrono::seconds(15);
  static constexpr std::size_t kErrorBodyLimit = 512;

  // Takes the settings as NewRelayboxNotifier prepares them; build it through that function.
  RelayboxNotifier(std::string endpoint, std::string apiKey, std::string from, bool allowInsecure,
                   HttpClientOptions client);

  // Set before the notifier is shared: the sender's name goes with the from address (the
  // service is asked for "Name <address>"), and replies go to `replyTo`.
  void setIdentity(SenderIdentity identity) { identity_ = std::move(identity); }

  std::string Channel() const override;
  std::string Destination() const override;
  // Nothing for a user without an e-mail address; otherwise success for a final status below 400.
  std::optional<Result> Notify(const Context& ctx, const db::User& user,
                               const Message& message) override;

 private:
  std::string endpoint_;
  std::string apiKey_;  // only ever sent in the Authorization header
  std::string from_;
  SenderIdentity identity_;
  bool allowInsecure_;
  HttpClientOptions client_;
};

// The notifier for these settings, or nullptr unless they are present and both the base URL
// (trimmed of white space and trailing "/") and the API key (trimmed) are non-empty.
std::shared_ptr<RelayboxNotifier> NewRelayboxNotifier(
    const std::optional<config::RelayboxConfig>& settings, HttpClientOptions client = {});

}  // namespace veridy::notifier
