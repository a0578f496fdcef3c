/*
 * Counts requests per key in fixed windows and refuses those above the limit with 429. The state
 * is held by shared_ptr, so copies of a limiter count together. The mutex guards the counters only
 * and is not held while later handlers run.
 */
#include "http/rate_limiter.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "http/http_error.h"

namespace veridy::http {

namespace {
constexpr std::size_t kSweepEvery = 1024;  // counted requests between sweeps of old windows
}

struct RateLimiter::State {
  struct Window {
    std::size_t hits = 0;
    std::chrono::steady_clock::time_point reset;
  };
  std::mutex mu;
  std::unordered_map<std::string, Window> windows;
  std::size_t sinceSweep = 0;
};

RateLimiter::RateLimiter(RateLimitOptions options)
    : options_(std::make_shared<const RateLimitOptions>(std::move(options))),
      state_(std::make_shared<State>()) {}

void RateLimiter::operator()(Context& ctx) const {
  const RateLimitOptions& opt = *options_;
  const std::string& method = ctx.request().method();
  if (!opt.methods.empty() &&
      std::find(opt.methods.begin(), opt.methods.end(), method) == opt.methods.end()) {
    ctx.Next();
    return;
  }
  const std::string key = opt.key ? opt.key(ctx) : ctx.request().clientAddress();
  if (key.empty()) {
    ctx.Next();
    return;
  }
  const auto now = opt.clock();
  std::size_t hits = 0;
  std::chrono::steady_clock::time_point reset;
  {
    std::lock_guard lock(state_->mu);
    if (++state_->sinceSweep >= kSweepEvery) {
      state_->sinceSweep = 0;
      // A key that never returns would otherwise keep its entry; expired windows are dropped by
      // the same test that restarts them below.
      std::erase_if(state_->windows, [&](const auto& kv) { return kv.second.reset <= now; });
    }
    auto& w = state_->windows[key];
    if (now >= w.reset) {  // also true for a new entry
      w.hits = 0;
      // Only a restart sets the end, so further hits, refused ones included, do not extend the
      // window.
      w.reset = now + opt.window;
    }
    hits = ++w.hits;
    reset = w.reset;
  }
  // Rounded up, so 200 ms left is reported as 1 second, not 0.
  const auto secondsLeft = std::chrono::ceil<std::chrono::seconds>(reset - now).count();
  Response& res = ctx.response();
  // With max 3, the third request passes with 0 remaining and the fourth is refused.
  if (hits > opt.max) {
    res.Set("Retry-After", std::to_string(secondsLeft));
    throw HttpError(429, opt.limitMessage);
  }
  res.Set("X-RateLimit-Limit", std::to_string(opt.max));
  res.Set("X-RateLimit-Remaining", std::to_string(opt.max - hits));
  res.Set("X-RateLimit-Reset", std::to_string(secondsLeft));
  ctx.Next();  // an error from here on is a failed request and keeps its count
  if (opt.skipSuccessful && res.status() < 400) {
    std::lock_guard lock(state_->mu);
    auto it = state_->windows.find(key);
    // The window may have been swept or restarted meanwhile; comparing its end keeps a slow
    // request from lowering a newer window's count.
    if (it != state_->windows.end() && it->second.reset == reset && it->second.hits > 0) {
      --it->second.hits;
    }
  }
}

}  // namespace veridy::http
