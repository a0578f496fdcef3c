#pragma once
// The notifier contract: a channel (e-mail over SMTP or an HTTP mail API, Slack, Rocket.Chat)
// delivers one message to one recipient; the Dispatcher holds the configured channels in a
// fixed order and delivers over all of them, over e-mail alone or over the chat channels alone.
// Knows nothing of documents or pages.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/models.h"
#include "notifier/failure.h"

namespace veridy::notifier {

inline constexpr std::string_view kChannelEmail = "email";
inline constexpr std::string_view kChannelSlack = "slack";
inline constexpr std::string_view kChannelRocketChat = "rocketchat";

// What bounds one delivery attempt: a deadline and a cancellation flag shared by a whole run.
// Channels check both before and while they wait on a peer.
struct Context {
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  std::shared_ptr<const std::atomic<bool>> cancelled;

  bool done() const {
    return (cancelled && cancelled->load()) || std::chrono::steady_clock::now() >= deadline;
  }
  // Time left before the deadline, never negative.
  std::chrono::milliseconds remaining() const;
  // A context with the earlier of its own deadline and now + limit.
  Context limitedTo(std::chrono::milliseconds limit) const;
};

// The content of one notification; every field is plain text and may be empty.
struct Message {
  std::string Subject;   // e-mail; chat only when ChatText is empty
  std::string Body;      // plain-text e-mail body; chat only when ChatText is empty
  std::string HTMLBody;  // empty: the e-mail is plain text only
  std::string ChatText;  // what the chat channels post
};

// How an e-mail channel names its sender beyond the configured from address: a display name
// and the address replies go to. Both may be empty.
struct SenderIdentity {
  std::string displayName;
  std::string replyTo;
};

// The outcome of one attempt on one channel.
struct Result {
  std::string Channel;
  std::optional<std::string> Error;  // none on success
  // The failure may pass if tried again later: no answer (time-out, connection refused or
  // lost), a rate limit or a server error. A refusal of the message itself is permanent.
  bool Retryable = false;
  // What the channel's client knew of the failure, for the plain words (failure.h); none when
  // it knew nothing beyond its text.
  std::optional<Failure> Cause = std::nullopt;
  // The peer's HTTP status when it answered (0 otherwise): a refusal for length (413, or 400
  // for a long post) can be met by sending the message in smaller parts.
  long Status = 0;

  bool IsSuccess() const { return !Error.has_value(); }
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual std::string Channel() const = 0;
  // Delivers `message` to `user`. Nothing means this channel cannot reach this recipient (no
  // e-mail address, no chat handle): not a failure. Must allow concurrent calls.
  virtual std::optional<Result> Notify(const Context& ctx, const db::User& user, const Message& message) = 0;
  // Where the channel delivers, as the people who configured it recognise it
  // ("smtp.example.org:587", a web service's host); never a credential or a webhook's path. Empty
  // when it cannot say.
  virtual std::string Destination() const { return {}; }
  // How a post on this channel names the user so that they are told of it; empty when it
  // cannot (no handle, or a channel that writes to one person anyway, as e-mail does).
  virtual std::string Mention(const db::User& /*user*/) const { return {}; }
};

// Told of every attempt's outcome (for the metrics); must allow concurrent calls.
using DeliveryObserver = std::function<void(const Result&)>;

// Read-only after construction, shared by every delivery that holds it.
class Dispatcher {
 public:
  // The notifiers in order, without the absent ones.
  explicit Dispatcher(std::vector<std::shared_ptr<Notifier>> notifiers, DeliveryObserver observer = {});

  std::vector<Result> NotifyUser(const Context& ctx, const db::User& user, const Message& message) const;
  std::vector<Result> NotifyEmail(const Context& ctx, const db::User& user, const Message& message) const;
  std::vector<Result> NotifyChat(const Context& ctx, const db::User& user, const Message& message) const;
  bool HasEmail() const;
  // Tells the observer of an attempt made through one of notifiers() directly.
  void observe(const Result& result) const {
    if (observer_) observer_(result);
  }

  const std::vector<std::shared_ptr<Notifier>>& notifiers() const { return notifiers_; }

 private:
  std::vector<Result> notifyFiltered(const Context& ctx, const db::User& user, const Message& message,
                                     const std::function<bool(std::string_view)>& include) const;

  std::vector<std::shared_ptr<Notifier>> notifiers_;
  DeliveryObserver observer_;
};

// A dispatcher of the given notifiers, the absent (null) ones dropped.
std::shared_ptr<const Dispatcher> NewDispatcher(std::vector<std::shared_ptr<Notifier>> notifiers,
                                                DeliveryObserver observer = {});

}  // namespace veridy::notifier
