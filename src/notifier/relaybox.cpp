/*
 * Delivers e-mail by posting a JSON document to an HTTP mail service. NewRelayboxNotifier checks
 * and trims the settings and builds the endpoint once; each Notify then assembles the body with
 * sendBody, sends it through PostJSON and turns the outcome into a Result. An outcome holds either
 * an error, when no response came, or a status, and the two are worded and classified separately.
 */
#include "notifier/relaybox.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "notifier/smtp_message.h"

namespace veridy::notifier {

namespace {

constexpr std::string_view kSendPath = "/api/v1/rest/send";
constexpr std::string_view kDefaultBodyText = "You have a new document to review.";

// The members come out in byte order of their names, which is the order the service documents.
std::string sendBody(bool allowInsecure, std::string_view from, std::string_view replyTo,
                     std::string_view to, const Message& message) {
  nlohmann::json body = nlohmann::json::object();
  body["allow_insecure_delivery"] = allowInsecure;
  const std::string_view html = base::TrimSpace(message.HTMLBody);
  if (!html.empty()) body["body_html"] = html;
  const std::string_view text = base::TrimSpace(message.Body);
  // The text part is sent even when blank, so a message with only HTML carries the default
  // sentence beside it. Blank HTML, sender and reply address are left out instead.
  body["body_text"] = text.empty() ? kDefaultBodyText : text;
  if (!from.empty()) body["from"] = from;
  if (!replyTo.empty()) body["reply_to"] = replyTo;
  body["subject"] = base::TrimSpace(message.Subject);
  body["to"] = nlohmann::json::array({to});
  return EncodeJSON(body);
}

}  // namespace

RelayboxNotifier::RelayboxNotifier(std::string endpoint, std::string apiKey, std::string from,
                                   bool allowInsecure, HttpClientOptions client)
    : endpoint_(std::move(endpoint)),
      apiKey_(std::move(apiKey)),
      from_(std::move(from)),
      allowInsecure_(allowInsecure),
      client_(std::move(client)) {
  // Zero or a negative time-out selects the channel's own limit, so PostJSON gets a usable one.
  if (client_.timeout.count() <= 0) client_.timeout = kTimeout;
}

std::string RelayboxNotifier::Channel() const {
  return std::string(kChannelEmail);
}

std::string RelayboxNotifier::Destination() const {
  return urlAuthority(endpoint_);
}

std::optional<Result> RelayboxNotifier::Notify(const Context& ctx, const db::User& user,
                                               const Message& message) {
  if (!user.Email) return std::nullopt;
  // A view into the user's address, so the user must outlive this call; an address of blanks
  // counts as none.
  const std::string_view to = base::TrimSpace(*user.Email);
  if (to.empty()) return std::nullopt;

  HttpPost post;
  post.url = endpoint_;
  // PostJSON refuses a header containing a line break, so a key with one inside fails before
  // anything is sent.
  post.headers = {"Content-Type: application/json", "Authorization: Bearer " + apiKey_};
  // Without a from address the service sends as the key's owner, whose name it knows itself.
  const std::string from =
      from_.empty() ? from_ : smtp::formatMailbox(identity_.displayName, from_);
  post.body = sendBody(allowInsecure_, from, base::TrimSpace(identity_.replyTo), to, message);
  post.timeout = client_.timeout;
  post.caFile = client_.caFile;
  post.errorBodyLimit = kErrorBodyLimit;
  // A service that quotes the credential back in its refusal must not carry it into the log.
  post.secrets = {apiKey_};

  const HttpPostOutcome outcome = PostJSON(ctx, post);
  Result result{std::string(kChannelEmail), std::nullopt};
  if (outcome.error) {
    result.Error = "relaybox send failed: " + *outcome.error;
    result.Retryable = true;
    result.Cause = outcome.cause;
  } else if (outcome.status >= 400) {
    result.Error = fmt::format("relaybox send failed: status {}: {}", outcome.status,
                               base::TrimSpace(outcome.body));
    // For example, 429 and 503 may be tried again, while 401 and 422 are final. A status below 400
    // enters neither branch and leaves the result a success.
    result.Retryable = retryableStatus(outcome.status);
    Failure cause;
    cause.status = static_cast<int>(outcome.status);
    cause.kind = cause.status == 401 || cause.status == 403 ? FailureKind::kCredentialsRefused
                                                            : FailureKind::kPeerStatus;
    // Only the first line goes into the cause, while the error text above keeps the whole trimmed
    // body. Both come from the body PostJSON has already redacted.
    cause.answer = answerLine(outcome.body);
    result.Cause = std::move(cause);
  }
  // A Failure names the mail server as its peer by default, so both failure branches need this
  // correction; a success has no cause to correct.
  if (result.Cause) result.Cause->peer = FailurePeer::kMailAPI;
  return result;
}

std::shared_ptr<RelayboxNotifier> NewRelayboxNotifier(
    const std::optional<config::RelayboxConfig>& settings, HttpClientOptions client) {
  // Null means the channel is not configured, and the Dispatcher drops such entries.
  if (!settings) return nullptr;
  // Trailing slashes are removed because kSendPath begins with one: "host/relay//" becomes
  // "host/relay/api/v1/rest/send". An address of nothing but slashes ends up empty and gives no
  // notifier.
  std::string_view baseURL = base::TrimSpace(settings->BaseURL);
  while (!baseURL.empty() && baseURL.back() == '/') baseURL.remove_suffix(1);
  const std::string_view apiKey = base::TrimSpace(settings->APIKey);
  if (baseURL.empty() || apiKey.empty()) return nullptr;
  return std::make_shared<RelayboxNotifier>(std::string(baseURL) + std::string(kSendPath),
                                            std::string(apiKey),
                                            std::string(base::TrimSpace(settings->FromAddress)),
                                            settings->AllowInsecureDelivery, std::move(client));
}

}  // namespace veridy::notifier
