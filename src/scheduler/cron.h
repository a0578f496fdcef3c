#pragma once
// The report timer's cron expressions: six fields (seconds, minutes, hours, day of month, month,
// day of week) matched against the host's wall clock, and the next firing after an instant.
//
// Wall times that a daylight-saving change skips or repeats:
//   - a matching wall time inside a skipped interval fires once, at the first instant after the
//     change (several skipped times collapse into that one firing);
//   - inside a repeated interval a matching wall time fires at its first occurrence; it fires at
//     the second occurrence as well only when the hour field matches every hour, so an hourly
//     job keeps running every real hour while a job at a fixed time runs once.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace veridy::scheduler {

class CronError : public base::Error {
 public:
  using base::Error::Error;
};

class CronSchedule {
 public:
  // Parses and checks the expression; throws CronError with the first complaint, or with
  // "schedule never fires: <expression>" when no calendar date can ever match.
  static CronSchedule Parse(std::string_view expression);

  // The first firing strictly after `after`, judged in the host's local time zone (TZ as last
  // read by tzset). None only when nothing matches within four centuries.
  std::optional<std::chrono::sys_seconds> next(std::chrono::system_clock::time_point after) const;

  const std::string& expression() const { return expression_; }

 private:
  CronSchedule() = default;

  // The first matching wall time at or after `wall`; wall times are seconds counted as if the
  // local calendar were UTC. Pure calendar arithmetic, no time zone.
  std::optional<std::int64_t> firstWallAtOrAfter(std::int64_t wall) const;
  bool dayMatches(int year, unsigned month, unsigned day) const;

  std::string expression_;
  std::uint64_t seconds_ = 0, minutes_ = 0, hours_ = 0, daysOfMonth_ = 0, months_ = 0,
                daysOfWeek_ = 0;
  // "*" or "?" without a step above 1: such a day field does not restrict the other one.
  bool anyDayOfMonth_ = false, anyDayOfWeek_ = false;
};

}  // namespace veridy::scheduler
