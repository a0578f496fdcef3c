/*
 * Works out how much time a delivery has left and runs one message through the configured
 * channels. The three Notify methods differ only in the filter they hand to notifyFiltered, which
 * tries the chosen channels one after another. They share one Context, so time spent on a slow
 * channel is lost to those after it.
 */
#include "notifier/notifier.h"

#include <algorithm>

#include "base/log.h"

namespace veridy::notifier {

// Fractions of a millisecond are cut off: with 0.6 ms left this gives 0 while done() is still
// false.
std::chrono::milliseconds Context::remaining() const {
  const auto now = std::chrono::steady_clock::now();
  if (deadline <= now) return std::chrono::milliseconds(0);
  if (deadline == std::chrono::steady_clock::time_point::max()) return std::chrono::hours(24 * 365);
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
}

Context Context::limitedTo(std::chrono::milliseconds limit) const {
  Context out = *this;
  const auto now = std::chrono::steady_clock::now();
  // With 30 s left and a limit of 10 s the copy ends in 10 s; with 5 s left it keeps its deadline.
  // The copy shares the cancellation flag, so cancelling the original stops it too.
  if (deadline - now > limit) out.deadline = now + limit;
  return out;
}

Dispatcher::Dispatcher(std::vector<std::shared_ptr<Notifier>> notifiers, DeliveryObserver observer)
    : observer_(std::move(observer)) {
  for (auto& n : notifiers) {
    // Dropping null entries here lets the other methods dereference each notifier unchecked.
    if (n) notifiers_.push_back(std::move(n));
  }
}

std::shared_ptr<const Dispatcher> NewDispatcher(std::vector<std::shared_ptr<Notifier>> notifiers,
                                                DeliveryObserver observer) {
  return std::make_shared<const Dispatcher>(std::move(notifiers), std::move(observer));
}

std::vector<Result> Dispatcher::notifyFiltered(const Context& ctx, const db::User& user, const Message& message,
                                               const std::function<bool(std::string_view)>& include) const {
  std::vector<Result> results;
  for (const auto& n : notifiers_) {
    if (!include(n->Channel())) continue;
    std::optional<Result> result = n->Notify(ctx, user, message);
    // A channel that cannot reach this user leaves no log line, observer call or result, so the
    // results may be fewer than the channels.
    if (!result) continue;
    if (result->Error) {
      log::Warn("notification delivery failed", {{"channel", result->Channel}, {"error", *result->Error}});
    }
    if (observer_) observer_(*result);
    // Moved last, because the log and the observer still read it.
    results.push_back(std::move(*result));
  }
  return results;
}

std::vector<Result> Dispatcher::NotifyUser(const Context& ctx, const db::User& user, const Message& message) const {
  return notifyFiltered(ctx, user, message, [](std::string_view) { return true; });
}

std::vector<Result> Dispatcher::NotifyEmail(const Context& ctx, const db::User& user, const Message& message) const {
  return notifyFiltered(ctx, user, message, [](std::string_view c) { return c == kChannelEmail; });
}

std::vector<Result> Dispatcher::NotifyChat(const Context& ctx, const db::User& user, const Message& message) const {
  return notifyFiltered(ctx, user, message, [](std::string_view c) { return c != kChannelEmail; });
}

bool Dispatcher::HasEmail() const {
  return std::any_of(notifiers_.begin(), notifiers_.end(),
                     [](const auto& n) { return n->Channel() == kChannelEmail; });
}

}  // namespace veridy::notifier
