#pragma once
// CSRF protection by double submit: the token travels in a cookie and in a form field, and is
// also kept server-side so that only tokens this process issued are accepted.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/timefmt.h"
#include "http/context.h"

namespace veridy::http {

// Issued tokens (random UUIDs), each valid for `lifetime` from its last use.
class CsrfStore {
 public:
  explicit CsrfStore(std::chrono::seconds lifetime = std::chrono::hours(12),
                     std::function<base::Time()> clock = base::Now);
  CsrfStore(const CsrfStore&) = delete;
  CsrfStore& operator=(const CsrfStore&) = delete;

  std::string Mint();
  // Extends a known, unexpired token and returns true; false for any other text.
  bool Touch(std::string_view token);
  std::size_t size() const;

  std::chrono::seconds lifetime() const noexcept { return lifetime_; }
  base::Time now() const { return clock_(); }

 private:
  void purgeLocked(base::Time now);

  std::chrono::seconds lifetime_;
  std::function<base::Time()> clock_;
  mutable std::mutex mu_;
  std::map<std::string, base::Time, std::less<>> tokens_;
  base::Time lastPurge_{};
};

struct CsrfOptions {
  std::string cookieName = "veridy_csrf";
  std::string fieldName = "csrf_token";
  std::string localName = "csrf_token";
  bool secure = false;
  std::string forbiddenMessage = "Forbidden";
};

// Safe methods (GET, HEAD, OPTIONS, TRACE) get a token (the cookie's when the store knows it,
// else a new one), the cookie, "Vary: Cookie" and the local. Other methods must carry the
// cookie's token in the form field, and over HTTPS a Referer of the same scheme and host;
// a refusal is HttpError 403.
class CsrfCheck final {
 public:
  CsrfCheck(std::shared_ptr<CsrfStore> store, CsrfOptions options);
  void operator()(Context& ctx) const;

 private:
  void issue(Context& ctx, const std::string& token) const;

  std::shared_ptr<CsrfStore> store_;
  std::shared_ptr<const CsrfOptions> options_;
};

}  // namespace veridy::http
