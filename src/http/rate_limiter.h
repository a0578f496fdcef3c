#pragma once
// Fixed-window rate limit keyed by the client address, or by what `key` makes of a request. A
// window starts with the first counted request and ends `window` later; the next counted request
// after it starts a new one. A refused request is an HttpError 429 with the limit message, so the
// error handler answers it as it answers every other error of its path.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "http/context.h"

namespace veridy::http {

struct RateLimitOptions {
  std::size_t max = 10;
  std::chrono::seconds window{60};
  // Methods that count; empty: every method. Requests of other methods pass untouched.
  std::vector<std::string> methods;
  // Take the increment back when the answer's status is below 400.
  bool skipSuccessful = false;
  // The body of the 429 answer.
  std::string limitMessage = "Too Many Requests";
  // What the count is kept per; empty: the request is not counted. Unset: the client address.
  std::function<std::string(Context&)> key;
  std::function<std::chrono::steady_clock::time_point()> clock = std::chrono::steady_clock::now;
};

class RateLimiter final {
 public:
  explicit RateLimiter(RateLimitOptions options);
  void operator()(Context& ctx) const;

 private:
  struct State;
  std::shared_ptr<const RateLimitOptions> options_;
  std::shared_ptr<State> state_;
};

}  // namespace veridy::http
