#pragma once
// CSRF protection by double submit: the token travels in a cookie and in a form field, and is
// also kept server-side so that only tokens this process issued are accepted.

#include <chrono>
#include <functional>
#include <cstdint>
#include <optional>
#include <memory>
#include <string>
#include <string_view>

#include "base/timefmt.h"
#include "http/context.h"

namespace veridy::http {

// Issues and checks tokens without remembering them: a token is a random nonce, the time of
// its last use and an HMAC over both under a key that lives only in this process, so only
// this process's tokens pass and a restart retires them all. Refreshing keeps the nonce and
// moves the time, so a browser keeps one identity across its tabs while the token stays
// valid for `lifetime` after its last use. Nothing grows with the number of visitors.
class CsrfStore {
 public:
  explicit CsrfStore(std::chrono::seconds lifetime = std::chrono::hours(12),
                     std::function<base::Time()> clock = base::Now);
  CsrfStore(const CsrfStore&) = delete;
  CsrfStore& operator=(const CsrfStore&) = delete;

  std::string Mint();
  // The token carried forward to now: same nonce, fresh time; empty when `token` is not one
  // of ours or has expired.
  std::string Touch(std::string_view token) const;
  // The cookie's token is ours and unexpired, and the submitted one is ours and carries the
  // same nonce (a page rendered before the last refresh still passes).
  bool Matches(std::string_view submitted, std::string_view cookie) const;

  std::chrono::seconds lifetime() const noexcept { return lifetime_; }
  base::Time now() const { return clock_(); }

 private:
  struct Parsed {
    std::string_view nonce;
    std::int64_t usedAt = 0;
  };
  std::optional<Parsed> parse(std::string_view token) const;
  std::string sign(std::string_view nonce, std::int64_t usedAt) const;

  std::chrono::seconds lifetime_;
  std::function<base::Time()> clock_;
  std::string key_;
};

struct CsrfOptions {
  std::string cookieName = "veridy_csrf";
  std::string fieldName = "csrf_token";
  std::string localName = "csrf_token";
  bool secure = false;
  std::string forbiddenMessage = "Forbidden";
};

// Safe methods (GET, HEAD, OPTIONS, TRACE) get a token (the cookie's, refreshed, when it is
// valid, else a new one), the cookie, "Vary: Cookie" and the local. Other methods must carry a
// valid cookie token, over HTTPS a Referer of the same scheme and host, and the cookie's token
// in the form field; a refusal is HttpError 403.
//
// Used as one step, it checks everything at once. Split (CookieStep, then FieldStep), the
// checks that need no body run first, so that a guard placed between the two turns a request
// away before its body is read.
class CsrfCheck final {
 public:
  CsrfCheck(std::shared_ptr<CsrfStore> store, CsrfOptions options);
  void operator()(Context& ctx) const;

  // Issues tokens for safe methods; for the others checks Referer and cookie only.
  Handler CookieStep() const;
  // For unsafe methods: the form field against the cookie; then re-sends the cookie.
  Handler FieldStep() const;
  // True when the request carries a cookie token that FieldStep could accept.
  bool CookieValid(const Request& request) const;

 private:
  void issue(Context& ctx, const std::string& token) const;
  void checkCookie(Context& ctx) const;
  void checkField(Context& ctx) const;

  std::shared_ptr<CsrfStore> store_;
  std::shared_ptr<const CsrfOptions> options_;
};

}  // namespace veridy::http
