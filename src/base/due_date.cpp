#include "base/due_date.h"

#include <fmt/format.h>
#include <time.h>

#include <charconv>
#include <chrono>

namespace veridy::base {

namespace {

constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool number(std::string_view s, int& out) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return std::from_chars(s.data(), s.data() + s.size(), out).ec == std::errc();
}

struct tm localParts(Time t) {
  const time_t secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  struct tm parts {};
  ::localtime_r(&secs, &parts);
  return parts;
}

}  // namespace

std::optional<Time> ParseDueDate(std::string_view text) {
  int y = 0, m = 0, d = 0;
  if (text.size() != 10 || text[4] != '-' || text[7] != '-' || !number(text.substr(0, 4), y) ||
      !number(text.substr(5, 2), m) || !number(text.substr(8, 2), d)) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year{y},
                                         std::chrono::month{static_cast<unsigned>(m)},
                                         std::chrono::day{static_cast<unsigned>(d)}};
  if (!date.ok() || y < 1970) return std::nullopt;
  struct tm parts {};
  parts.tm_year = y - 1900;
  parts.tm_mon = m - 1;
  parts.tm_mday = d;
  parts.tm_hour = 23;
  parts.tm_min = 59;
  parts.tm_sec = 59;
  parts.tm_isdst = -1;  // whatever the zone's rule is on that day
  const time_t secs = ::mktime(&parts);
  if (secs == static_cast<time_t>(-1)) return std::nullopt;
  return Time{std::chrono::seconds{secs}};
}

std::string FormatDueDateInput(Time due) {
  const struct tm p = localParts(due);
  return fmt::format("{:04}-{:02}-{:02}", p.tm_year + 1900, p.tm_mon + 1, p.tm_mday);
}

std::string FormatDueDate(Time due) {
  const struct tm p = localParts(due);
  return fmt::format("{} {}, {}", kMonths[p.tm_mon], p.tm_mday, p.tm_year + 1900);
}

}  // namespace veridy::base
