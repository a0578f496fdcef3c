/*
 * Turns a message for one user into a JSON post to a chat room's webhook and the answer into a
 * Result. The factory functions at the end pair a channel name with a mention function, and that
 * pair is all that separates one chat service from the other. Notify builds the text through that
 * function, sends it with PostJSON, and sorts the outcome into no answer, refusal or success. The
 * members are set at construction and only read afterwards.
 */
#include "notifier/webhook.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/strings.h"

namespace veridy::notifier {

namespace {

// Trims first, then drops one leading "@", so " @alice " and "alice" both give "<@alice>", while a
// lone "@" counts as no handle.
std::string slackMention(const db::User& user) {
  if (!user.SlackHandle) return "";
  std::string_view handle = base::TrimSpace(*user.SlackHandle);
  if (handle.starts_with('@')) handle.remove_prefix(1);
  if (handle.empty()) return "";
  return fmt::format("<@{}>", handle);
}

// A stored name that already begins with "@" keeps it, and so gets two.
std::string rocketChatMention(const db::User& user) {
  if (!user.RocketChatUsername) return "";
  const std::string_view name = base::TrimSpace(*user.RocketChatUsername);
  if (name.empty()) return "";
  return "@" + std::string(name);
}

// A blank ChatText falls back to the subject and body on separate lines. The mention goes in front
// with one space, and only when there is one, so the text never starts with a stray blank.
std::string chatText(const db::User& user, const Message& message, const MentionFunc& mention) {
  std::string text(base::TrimSpace(message.ChatText));
  if (text.empty()) text = base::TrimSpace(message.Subject + "\n" + message.Body);
  const std::string who = mention(user);
  return who.empty() ? text : who + " " + text;
}

// The URL and everything after its host: the token that error texts must never show.
std::vector<std::string> webhookSecrets(const std::string& url) {
  std::vector<std::string> secrets{url};
  const auto scheme = url.find("://");
  const auto tail = url.find_first_of("/?#", scheme == std::string::npos ? 0 : scheme + 3);
  if (tail != std::string::npos && url.size() - tail > 1) secrets.push_back(url.substr(tail));
  return secrets;
}

}  // namespace

WebhookNotifier::WebhookNotifier(std::string channel, std::string webhook, MentionFunc mention,
                                 HttpClientOptions client)
    : channel_(std::move(channel)),
      webhook_(std::move(webhook)),
      mention_(std::move(mention)),
      client_(std::move(client)) {
  // Zero or a negative timeout means "not set" and becomes the 10 second default.
  if (client_.timeout.count() <= 0) client_.timeout = kTimeout;
}

std::string WebhookNotifier::Channel() const {
  return channel_;
}

std::string WebhookNotifier::Destination() const {
  return urlAuthority(webhook_);
}

std::optional<Result> WebhookNotifier::Notify(const Context& ctx, const db::User& user,
                                              const Message& message) {
  HttpPost post;
  post.url = webhook_;
  post.headers = {"Content-Type: application/json"};
  post.body = EncodeJSON(nlohmann::json{{"text", chatText(user, message, mention_)}});
  post.timeout = client_.timeout;
  post.caFile = client_.caFile;
  // Services explain a refusal in the first words of their answer ("no_service",
  // "invalid_token"); more than a line is never needed.
  post.errorBodyLimit = kAnswerLineLimit;
  post.secrets = webhookSecrets(webhook_);

  const HttpPostOutcome outcome = PostJSON(ctx, post);
  Result result{channel_, std::nullopt};
  result.Status = outcome.status;
  // An error means the exchange itself failed, and it is always retryable. With an answer,
  // retryableStatus decides from the status; a status below 400 leaves Error and Cause empty,
  // which is success.
  if (outcome.error) {
    result.Error = fmt::format("{} webhook request failed: {}", channel_, *outcome.error);
    result.Retryable = true;
    result.Cause = outcome.cause;
  } else if (outcome.status >= 400) {
    Failure cause;
    cause.kind = FailureKind::kPeerStatus;
    cause.status = static_cast<int>(outcome.status);
    cause.answer = answerLine(outcome.body);
    result.Error = fmt::format("{} webhook returned status {}", channel_, outcome.status);
    // The answer is read here before the cause is moved into the result below.
    if (!cause.answer.empty()) *result.Error += ": " + cause.answer;
    result.Retryable = retryableStatus(outcome.status);
    result.Cause = std::move(cause);
  }
  // Both failure branches share this step; a success has no cause to mark.
  if (result.Cause) result.Cause->peer = FailurePeer::kWebhook;
  return result;
}

std::shared_ptr<WebhookNotifier> newWebhookNotifier(std::string_view channel,
                                                    std::string_view webhookURL,
                                                    MentionFunc mention, HttpClientOptions client) {
  const std::string_view webhook = base::TrimSpace(webhookURL);
  if (webhook.empty()) return nullptr;
  return std::make_shared<WebhookNotifier>(std::string(channel), std::string(webhook),
                                           std::move(mention), std::move(client));
}

std::shared_ptr<WebhookNotifier> NewSlackNotifier(std::string_view webhookURL,
                                                  HttpClientOptions client) {
  return newWebhookNotifier(kChannelSlack, webhookURL, slackMention, std::move(client));
}

std::shared_ptr<WebhookNotifier> NewRocketChatNotifier(std::string_view webhookURL,
                                                       HttpClientOptions client) {
  return newWebhookNotifier(kChannelRocketChat, webhookURL, rocketChatMention, std::move(client));
}

}  // namespace veridy::notifier
