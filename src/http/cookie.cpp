/*
 * Converts between Cookie values and the text of the HTTP cookie headers. FormatSetCookie writes
 * just the attributes that are set and uses HttpDate for Expires; ParseCookieHeader goes the other
 * way and yields plain pairs, since a request carries no attributes. ExpiredCookie only alters a
 * copy, which still has to be formatted and sent.
 */
#include "http/cookie.h"

#include <fmt/format.h>

#include <ctime>

#include "base/strings.h"

namespace veridy::http {

std::string HttpDate(base::Time t) {
  // Fixed tables rather than strftime, whose day and month names follow the locale while HTTP
  // dates are in English.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t secs =
      std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string FormatSetCookie(const Cookie& c) {
  std::string out = c.name + "=" + c.value;
  // A negative age is written as 0, so -5 seconds gives "Max-Age=0".
  if (c.maxAge) out += fmt::format("; Max-Age={}", c.maxAge->count() > 0 ? c.maxAge->count() : 0);
  if (c.expires) out += "; Expires=" + HttpDate(*c.expires);
  if (!c.domain.empty()) out += "; Domain=" + c.domain;
  if (!c.path.empty()) out += "; Path=" + c.path;
  if (c.httpOnly) out += "; HttpOnly";
  if (c.secure) out += "; Secure";
  switch (c.sameSite) {
    case SameSite::kLax:
      out += "; SameSite=Lax";
      break;
    case SameSite::kStrict:
      out += "; SameSite=Strict";
      break;
    case SameSite::kNone:
      out += "; SameSite=None";
      break;
    case SameSite::kUnset:
      break;
  }
  return out;
}

Cookie ExpiredCookie(const Cookie& cookie) {
  Cookie out = cookie;
  out.value.clear();
  // Max-Age wins where a client knows both attributes; the past Expires date covers those that
  // only read the latter.
  out.maxAge = std::chrono::seconds(0);
  out.expires = base::Time{};  // the epoch
  return out;
}

std::vector<std::pair<std::string, std::string>> ParseCookieHeader(std::string_view header) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& piece : base::Split(header, ';')) {
    const std::string_view p = base::TrimSpace(piece);
    // Only the first '=' separates, so "a=b=c" yields the name "a" and the value "b=c". Repeated
    // names are all kept.
    const auto eq = p.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string_view name = base::TrimSpace(p.substr(0, eq));
    std::string_view value = base::TrimSpace(p.substr(eq + 1));
    // The length test matters for a lone quote, which is both the front and the back of its value.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    if (name.empty()) continue;
    out.emplace_back(std::string(name), std::string(value));
  }
  return out;
}

}  // namespace veridy::http
