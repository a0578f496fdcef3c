#pragma once
// Cookies: reading the request's Cookie header and writing Set-Cookie values.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/timefmt.h"

namespace veridy::http {

enum class SameSite { kUnset, kLax, kStrict, kNone };

struct Cookie {
  std::string name;
  std::string value;
  std::string path;  // empty: no Path attribute
  std::string domain;
  std::optional<std::chrono::seconds> maxAge;  // zero or less: delete now
  std::optional<base::Time> expires;
  bool httpOnly = false;
  bool secure = false;
  SameSite sameSite = SameSite::kUnset;
};

// The value of one Set-Cookie header field.
std::string FormatSetCookie(const Cookie& cookie);

// The cookie that makes a browser drop `cookie` (same name, path and domain).
Cookie ExpiredCookie(const Cookie& cookie);

// The IMF-fixdate form: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string HttpDate(base::Time t);

// Name-value pairs of a Cookie header in order; malformed pieces are skipped, a value in double
// quotes loses them.
std::vector<std::pair<std::string, std::string>> ParseCookieHeader(std::string_view header);

}  // namespace veridy::http
