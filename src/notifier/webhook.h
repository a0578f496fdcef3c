#pragma once
// The chat channels: a post into a Slack or Rocket.Chat room through the room's incoming webhook.
// The two differ only in their channel name and in how they mention the recipient.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "notifier/http_post.h"
#include "notifier/notifier.h"

namespace veridy::notifier {

// The mention of a user in the room's own syntax, or an empty text when the user has no handle.
using MentionFunc = std::function<std::string(const db::User&)>;

class WebhookNotifier final : public Notifier {
 public:
  static constexpr std::chrono::milliseconds kTimeout = std::chrono::seconds(10);

  // Takes the settings as newWebhookNotifier prepares them; build it through that function.
  WebhookNotifier(std::string channel, std::string webhook, MentionFunc mention,
                  HttpClientOptions client);

  std::string Channel() const override;
  std::string Destination() const override;
  // Always a result: a user who cannot be mentioned still gets the post, only without a mention.
  std::optional<Result> Notify(const Context& ctx, const db::User& user,
                               const Message& message) override;
  std::string Mention(const db::User& user) const override { return mention_(user); }

 private:
  std::string channel_;
  std::string webhook_;  // its path is the room's credential
  MentionFunc mention_;
  HttpClientOptions client_;
};

// A notifier posting to the webhook URL, or nullptr when the URL is empty after trimming. The URL
// is not validated here; one the client cannot use fails at delivery time.
std::shared_ptr<WebhookNotifier> newWebhookNotifier(std::string_view channel,
                                                    std::string_view webhookURL,
                                                    MentionFunc mention,
                                                    HttpClientOptions client = {});
// Channel "slack"; mentions a user as <@handle>.
std::shared_ptr<WebhookNotifier> NewSlackNotifier(std::string_view webhookURL,
                                                  HttpClientOptions client = {});
// Channel "rocketchat"; mentions a user as @username.
std::shared_ptr<WebhookNotifier> NewRocketChatNotifier(std::string_view webhookURL,
                                                       HttpClientOptions client = {});

}  // namespace veridy::notifier
