#include "scheduler/cron.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <span>
#include <vector>

#include "base/strings.h"

namespace veridy::scheduler {

namespace {

using namespace std::chrono;

constexpr std::int64_t kDay = 86400;
// The Gregorian calendar repeats every 400 years: what matches nothing in that span never will.
constexpr int kSearchYears = 400;

struct Field {
  unsigned min;
  unsigned max;
  std::span<const std::string_view> names;  // names[i] stands for the value min + i
};

constexpr std::array<std::string_view, 12> kMonthNames = {"jan", "feb", "mar", "apr", "may", "jun",
                                                          "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::array<std::string_view, 7> kWeekdayNames = {"sun", "mon", "tue", "wed",
                                                           "thu", "fri", "sat"};

constexpr Field kSeconds{0, 59, {}};
constexpr Field kMinutes{0, 59, {}};
constexpr Field kHours{0, 23, {}};
constexpr Field kDaysOfMonth{1, 31, {}};
constexpr Field kMonths{1, 12, kMonthNames};
constexpr Field kDaysOfWeek{0, 6, kWeekdayNames};

std::uint64_t bit(unsigned v) {
  return std::uint64_t{1} << v;
}
bool has(std::uint64_t set, unsigned v) {
  return (set & bit(v)) != 0;
}

template <typename... Args>
[[noreturn]] void fail(Args&&... parts) {
  std::string text;
  (text += ... += parts);
  throw CronError(text);
}

std::vector<std::string_view> splitOn(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = text.find(sep);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

std::vector<std::string_view> fieldsOf(std::string_view text) {
  constexpr std::string_view kBlank = " \t\n\v\f\r";
  std::vector<std::string_view> out;
  for (std::size_t pos = text.find_first_not_of(kBlank); pos != std::string_view::npos;
       pos = text.find_first_not_of(kBlank, pos)) {
    const auto end = std::min(text.find_first_of(kBlank, pos), text.size());
    out.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

// A decimal number with an optional sign that must not be negative.
std::int64_t nonNegative(std::string_view text) {
  std::string_view digits = text;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (digits.front() == '+' || negative)) digits.remove_prefix(1);
  const bool decimal = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char ch) {
    return ch >= '0' && ch <= '9';
  });
  if (!decimal) fail("failed to parse int from ", text, ": parsing \"", text, "\": invalid syntax");
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  const std::uint64_t limit =
      std::uint64_t{std::numeric_limits<std::int64_t>::max()} + (negative ? 1 : 0);
  if (ec != std::errc() || end != digits.data() + digits.size() || magnitude > limit) {
    fail("failed to parse int from ", text, ": parsing \"", text, "\": value out of range");
  }
  if (negative && magnitude != 0) {
    fail("negative number (-", std::to_string(magnitude), ") not allowed: ", text);
  }
  return static_cast<std::int64_t>(magnitude);
}

std::int64_t valueOrName(std::string_view text, const Field& field) {
  const std::string lower = base::AsciiLower(text);
  for (std::size_t i = 0; i < field.names.size(); ++i) {
    if (field.names[i] == lower) return field.min + static_cast<std::int64_t>(i);
  }
  return nonNegative(text);
}

struct Item {
  std::uint64_t values = 0;
  bool any = false;
};

Item parseItem(std::string_view item, const Field& field) {
  const std::vector<std::string_view> rangeAndStep = splitOn(item, '/');
  const std::vector<std::string_view> ends = splitOn(rangeAndStep[0], '-');
  const bool wildcard = ends.size() == 1 && (ends[0] == "*" || ends[0] == "?");
  Item out;
  std::int64_t start = field.min;
  std::int64_t end = field.max;
  if (wildcard) {
    out.any = true;
  } else {
    start = valueOrName(ends[0], field);
    if (ends.size() > 2) fail("too many hyphens: ", item);
    end = ends.size() == 2 ? valueOrName(ends[1], field) : start;
  }
  std::int64_t step = 1;
  if (rangeAndStep.size() > 2) fail("too many slashes: ", item);
  if (rangeAndStep.size() == 2) {
    step = nonNegative(rangeAndStep[1]);
    // "n/step" runs from n to the end of the field.
    if (ends.size() == 1) end = field.max;
    if (step > 1) out.any = false;
  }
  const auto number = [](std::int64_t v) { return std::to_string(v); };
  if (start < field.min)
    fail("beginning of range (", number(start), ") below minimum (", number(field.min),
         "): ", item);
  if (end > field.max)
    fail("end of range (", number(end), ") above maximum (", number(field.max), "): ", item);
  if (start > end)
    fail("beginning of range (", number(start), ") beyond end of range (", number(end),
         "): ", item);
  if (step == 0) fail("step of range should be a positive number: ", item);
  for (std::int64_t v = start; v <= end; v += step) {
    out.values |= bit(static_cast<unsigned>(v));
    if (step > end - v) break;
  }
  return out;
}

Item parseField(std::string_view text, const Field& field) {
  Item out;
  for (const std::string_view item : splitOn(text, ',')) {
    const Item one = parseItem(item, field);
    out.values |= one.values;
    out.any = out.any || one.any;
  }
  return out;
}

// ---- the wall calendar ------------------------------------------------------------------------

struct Civil {
  int year;
  unsigned month, day, hour, minute, second;
};

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

Civil civilOf(std::int64_t wall) {
  const std::int64_t dayNumber = floorDiv(wall, kDay);
  const auto secs = static_cast<unsigned>(wall - dayNumber * kDay);
  const year_month_day ymd{sys_days{days{dayNumber}}};
  return {static_cast<int>(ymd.year()),
          static_cast<unsigned>(ymd.month()),
          static_cast<unsigned>(ymd.day()),
          secs / 3600,
          secs / 60 % 60,
          secs % 60};
}

std::int64_t wallOf(const Civil& c) {
  const sys_days date{year{c.year} / month{c.month} / day{c.day}};
  return date.time_since_epoch().count() * kDay + std::int64_t{c.hour} * 3600 +
         std::int64_t{c.minute} * 60 + c.second;
}

unsigned daysIn(int y, unsigned m) {
  return static_cast<unsigned>(year_month_day_last{year{y}, month_day_last{month{m}}}.day());
}

// ---- the host's time zone ------------------------------------------------------------------

long offsetAt(std::int64_t instant) {
  const auto t = static_cast<time_t>(instant);
  struct tm local {};
  if (::localtime_r(&t, &local) == nullptr) return 0;
  return local.tm_gmtoff;
}

// The first instant in (lo, hi] whose UTC offset differs from lo's, when hi's differs. Offsets
// change at most once in a day, so one bisection finds the change.
std::optional<std::int64_t> offsetChange(std::int64_t lo, std::int64_t hi) {
  const long before = offsetAt(lo);
  if (offsetAt(hi) == before) return std::nullopt;
  while (hi - lo > 1) {
    const std::int64_t mid = lo + (hi - lo) / 2;
    if (offsetAt(mid) == before) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return hi;
}

}  // namespace

CronSchedule CronSchedule::Parse(std::string_view expression) {
  const std::vector<std::string_view> fields = fieldsOf(expression);
  if (fields.size() != 6) {
    fail("expected exactly 6 fields, found ", std::to_string(fields.size()), ": ", expression);
  }
  CronSchedule s;
  s.expression_ = std::string(expression);
  s.seconds_ = parseField(fields[0], kSeconds).values;
  s.minutes_ = parseField(fields[1], kMinutes).values;
  s.hours_ = parseField(fields[2], kHours).values;
  const Item daysOfMonth = parseField(fields[3], kDaysOfMonth);
  s.months_ = parseField(fields[4], kMonths).values;
  const Item daysOfWeek = parseField(fields[5], kDaysOfWeek);
  s.daysOfMonth_ = daysOfMonth.values;
  s.anyDayOfMonth_ = daysOfMonth.any;
  s.daysOfWeek_ = daysOfWeek.values;
  s.anyDayOfWeek_ = daysOfWeek.any;
  // Refused here rather than accepted and silently never run ("0 0 0 30 2 *").
  if (!s.firstWallAtOrAfter(wallOf({2000, 1, 1, 0, 0, 0})))
    fail("schedule never fires: ", expression);
  return s;
}

bool CronSchedule::dayMatches(int y, unsigned m, unsigned d) const {
  const unsigned weekday = std::chrono::weekday{sys_days{year{y} / month{m} / day{d}}}.c_encoding();
  const bool dom = has(daysOfMonth_, d);
  const bool dow = has(daysOfWeek_, weekday);
  if (anyDayOfMonth_ || anyDayOfWeek_) return dom && dow;
  return dom || dow;
}

std::optional<std::int64_t> CronSchedule::firstWallAtOrAfter(std::int64_t wall) const {
  Civil c = civilOf(wall);
  const int lastYear = c.year + kSearchYears;
  const auto nextMonth = [&c] {
    c.day = 1;
    c.hour = c.minute = c.second = 0;
    if (++c.month > 12) {
      c.month = 1;
      ++c.year;
    }
  };
  const auto nextDay = [&] {
    c.hour = c.minute = c.second = 0;
    if (++c.day > daysIn(c.year, c.month)) nextMonth();
  };
  const auto nextHour = [&] {
    c.minute = c.second = 0;
    if (++c.hour > 23) nextDay();
  };
  const auto nextMinute = [&] {
    c.second = 0;
    if (++c.minute > 59) nextHour();
  };
  // Each step moves to the start of the next unit of the first field that does not match and
  // checks again from the top, so a carry into a larger unit is never missed.
  while (c.year <= lastYear) {
    if (!has(months_, c.month)) {
      nextMonth();
    } else if (!dayMatches(c.year, c.month, c.day)) {
      nextDay();
    } else if (!has(hours_, c.hour)) {
      nextHour();
    } else if (!has(minutes_, c.minute)) {
      nextMinute();
    } else if (!has(seconds_, c.second)) {
      if (++c.second > 59) nextMinute();
    } else {
      return wallOf(c);
    }
  }
  return std::nullopt;
}

std::optional<sys_seconds> CronSchedule::next(system_clock::time_point after) const {
  const bool everyHour = hours_ == (bit(24) - 1);
  std::int64_t t = floor<seconds>(after).time_since_epoch().count() + 1;
  // The timeline is walked in stretches of constant UTC offset, at most a day long; within one,
  // wall time and instant move together. Few stretches are ever visited: a stretch without an
  // offset change and without a match lets the walk jump to just before the next match.
  for (int stretch = 0; stretch < 4096; ++stretch) {
    const long offset = offsetAt(t);
    std::int64_t from = t + offset;
    if (const auto began = offsetChange(t - kDay, t)) {
      const long before = offsetAt(*began - 1);
      if (*began == t && before < offset) {
        // Clocks went forward at t: the skipped wall times fire now, once.
        const auto skipped = firstWallAtOrAfter(t + before);
        if (skipped && *skipped < t + offset) return sys_seconds{seconds{t}};
      }
      // Clocks went back: the repeated wall times have fired at their first occurrence already.
      if (before > offset && !everyHour) from = std::max(from, *began + before);
    }
    const auto wall = firstWallAtOrAfter(from);
    if (!wall) return std::nullopt;
    const auto change = offsetChange(t, t + kDay);
    const std::int64_t end = change ? *change : t + kDay;
    if (*wall < end + offset) return sys_seconds{seconds{*wall - offset}};
    // No instant before the match's wall time less a day can show a matching wall time.
    t = change ? *change : std::max(end, *wall - offset - kDay);
  }
  return std::nullopt;
}

}  // namespace veridy::scheduler
