/*
 * Converts between a calendar date and the UTC moment that closes it in the display zone. Parsing
 * goes from local end of day to UTC; both formatters go back through dueDay, so they name the same
 * day.
 */
#include "base/due_date.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>

#include "base/timezone.h"

namespace veridy::base {

using namespace std::chrono;

namespace {

constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool number(std::string_view s, int& out) {
  if (s.empty()) return false;
  // from_chars would accept a minus sign; here only digits pass.
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return std::from_chars(s.data(), s.data() + s.size(), out).ec == std::errc();
}

year_month_day dueDay(Time due) {
  // With an offset of +2 hours, the end of March 31 is 21:59:59 UTC; twelve hours earlier is
  // 09:59:59 UTC, or 11:59:59 local, still March 31.
  const sys_seconds read = floor<seconds>(due) - hours{12};
  const auto local = read + DisplayZone()->at(read).utcOffset;
  return year_month_day{floor<days>(local)};
}

}  // namespace

std::optional<Time> ParseDueDate(std::string_view text) {
  int y = 0, m = 0, d = 0;
  if (text.size() != 10 || text[4] != '-' || text[7] != '-' || !number(text.substr(0, 4), y) ||
      !number(text.substr(5, 2), m) || !number(text.substr(8, 2), d)) {
    return std::nullopt;
  }
  const year_month_day date{year{y}, month{static_cast<unsigned>(m)},
                            day{static_cast<unsigned>(d)}};
  if (!date.ok() || y < 1970) return std::nullopt;
  // Local wall-clock time, although the type says system time, until fromLocal converts it.
  const sys_seconds lastSecond = sys_days{date} + hours{23} + minutes{59} + seconds{59};
  return Time{DisplayZone()->fromLocal(lastSecond)};
}

std::string FormatDueDateInput(Time due) {
  const year_month_day d = dueDay(due);
  return fmt::format("{:04}-{:02}-{:02}", int(d.year()), unsigned(d.month()), unsigned(d.day()));
}

std::string FormatDueDate(Time due) {
  const year_month_day d = dueDay(due);
  return fmt::format("{} {}, {}", kMonths[unsigned(d.month()) - 1], unsigned(d.day()),
                     int(d.year()));
}

}  // namespace veridy::base
