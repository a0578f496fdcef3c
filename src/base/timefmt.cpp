#include "base/timefmt.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <ctime>

#include "base/timezone.h"

namespace veridy::base {

using namespace std::chrono;

Time Now() { return time_point_cast<nanoseconds>(system_clock::now()); }

namespace {

std::string fraction(nanoseconds ns, int keep) {
  // ns is within [0, 1s); keep = 9 trims trailing zeros, 3 keeps exactly three digits.
  std::string digits = fmt::format("{:09d}", ns.count());
  if (keep == 3) return "." + digits.substr(0, 3);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return digits.empty() ? std::string() : "." + digits;
}

std::string offsetText(long seconds, bool zForUTC) {
  if (seconds == 0 && zForUTC) return "Z";
  const char sign = seconds < 0 ? '-' : '+';
  const long abs = seconds < 0 ? -seconds : seconds;
  return fmt::format("{}{:02d}:{:02d}", sign, abs / 3600, (abs % 3600) / 60);
}

bool readInt(std::string_view s, std::size_t pos, std::size_t len, int& out) {
  if (pos + len > s.size()) return false;
  for (std::size_t i = pos; i < pos + len; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  std::from_chars(s.data() + pos, s.data() + pos + len, out);
  return true;
}

}  // namespace

std::string FormatDBTime(Time t) {
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{floor<nanoseconds>(t - day)};
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}{}+00:00", int(ymd.year()),
                     unsigned(ymd.month()), unsigned(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count(), fraction(hms.subseconds(), 9));
}

std::string FormatISO8601UTC(Time t) {
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{floor<seconds>(t - day)};
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", int(ymd.year()), unsigned(ymd.month()),
                     unsigned(ymd.day()), hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

std::string FormatISO8601UTCPrecise(Time t) {
  std::string out = FormatISO8601UTC(t);
  out.pop_back();  // the "Z", back after the fraction
  const auto fraction = duration_cast<nanoseconds>(t - floor<seconds>(t)).count();
  if (fraction > 0) {
    std::string digits = fmt::format("{:09d}", fraction);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + "Z";
}

std::optional<Time> ParseDBTime(std::string_view s) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (!readInt(s, 0, 4, y) || s.size() < 10 || s[4] != '-' || !readInt(s, 5, 2, mo) ||
      s[7] != '-' || !readInt(s, 8, 2, d)) {
    return std::nullopt;
  }
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return std::nullopt;
  Time t = time_point_cast<nanoseconds>(sys_days{ymd});
  if (s.size() == 10) return t;
  if ((s[10] != ' ' && s[10] != 'T') || !readInt(s, 11, 2, h) || s.size() < 19 || s[13] != ':' ||
      !readInt(s, 14, 2, mi) || s[16] != ':' || !readInt(s, 17, 2, sec) || h > 23 || mi > 59 ||
      sec > 60) {
    return std::nullopt;
  }
  t += hours{h} + minutes{mi} + seconds{sec};
  std::size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    long long frac = 0;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (digits < 9) {
        frac = frac * 10 + (s[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    for (int i = digits; i < 9; ++i) frac *= 10;
    t += nanoseconds{frac};
  }
  if (pos == s.size()) return t;
  if (s[pos] == 'Z' && pos + 1 == s.size()) return t;
  if (s[pos] != '+' && s[pos] != '-') return std::nullopt;
  int oh = 0, om = 0;
  if (!readInt(s, pos + 1, 2, oh)) return std::nullopt;
  std::size_t next = pos + 3;
  if (next < s.size() && s[next] == ':') ++next;
  if (!readInt(s, next, 2, om) || next + 2 != s.size()) return std::nullopt;
  const auto offset = hours{oh} + minutes{om};
  return s[pos] == '+' ? t - offset : t + offset;
}

std::string FormatLocalRFC3339Millis(Time t) {
  const std::time_t secs = system_clock::to_time_t(time_point_cast<system_clock::duration>(t));
  std::tm local{};
  localtime_r(&secs, &local);
  const auto sub = t - floor<seconds>(t);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}{}", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                     fraction(duration_cast<nanoseconds>(sub), 3),
                     offsetText(local.tm_gmtoff, true));
}

namespace {

constexpr const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};

// A time as the display zone reads it.
struct Parts {
  int year;
  unsigned month;  // 1..12
  unsigned day;
  unsigned weekday;  // 0 = Sunday
  int hour;
  int minute;
  int second;
  std::string zone;  // the abbreviation in force then
  int hour12() const { return hour % 12 == 0 ? 12 : hour % 12; }
  const char* meridiem() const { return hour < 12 ? "AM" : "PM"; }
};

Parts partsOf(Time t) {
  const auto secs = floor<seconds>(t);
  const LocalOffset offset = DisplayZone()->at(secs);
  const auto local = secs + offset.utcOffset;
  const auto day = floor<days>(local);
  const year_month_day ymd{day};
  const hh_mm_ss hms{local - day};
  return Parts{int(ymd.year()),
               unsigned(ymd.month()),
               unsigned(ymd.day()),
               weekday{day}.c_encoding(),
               static_cast<int>(hms.hours().count()),
               static_cast<int>(hms.minutes().count()),
               static_cast<int>(hms.seconds().count()),
               offset.abbreviation};
}

std::string_view shortMonth(unsigned month) {
  return std::string_view(kMonths[month - 1]).substr(0, 3);
}

}  // namespace

std::string FormatLongTime(Time t) {
  const Parts p = partsOf(t);
  return fmt::format("{} {}, {} at {}:{:02d} {} {}", kMonths[p.month - 1], p.day, p.year,
                     p.hour12(), p.minute, p.meridiem(), p.zone);
}

std::string FormatShortTime(Time t) {
  const Parts p = partsOf(t);
  return fmt::format("{} {}, {} {}:{:02d} {} {}", shortMonth(p.month), p.day, p.year, p.hour12(),
                     p.minute, p.meridiem(), p.zone);
}

std::string FormatShortDate(Time t) {
  const Parts p = partsOf(t);
  return fmt::format("{} {}, {}", shortMonth(p.month), p.day, p.year);
}

namespace {

constexpr std::array<std::string_view, 7> kWeekdays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};

}  // namespace

std::string FormatRFC1123(Time t) {
  const Parts p = partsOf(t);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} {}", kWeekdays[p.weekday], p.day,
                     shortMonth(p.month), p.year, p.hour, p.minute, p.second, p.zone);
}

std::string FormatRFC822(Time t) {
  const Parts p = partsOf(t);
  return fmt::format("{:02d} {} {:02d} {:02d}:{:02d} {}", p.day, shortMonth(p.month),
                     ((p.year % 100) + 100) % 100, p.hour, p.minute, p.zone);
}

std::optional<Time> ParseRFC3339(std::string_view s) {
  const auto number = [&s](std::size_t pos, std::size_t len, int& out) {
    if (pos + len > s.size()) return false;
    const char* first = s.data() + pos;
    const auto [end, ec] = std::from_chars(first, first + len, out);
    return ec == std::errc() && end == first + len &&
           std::all_of(first, first + len, [](char c) { return c >= '0' && c <= '9'; });
  };
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (!number(0, 4, y) || s.size() < 20 || s[4] != '-' || !number(5, 2, mo) || s[7] != '-' ||
      !number(8, 2, d) || s[10] != 'T' || !number(11, 2, h) || s[13] != ':' || !number(14, 2, mi) ||
      s[16] != ':' || !number(17, 2, sec)) {
    return std::nullopt;
  }
  const year_month_day date{year{y}, month{static_cast<unsigned>(mo)},
                            day{static_cast<unsigned>(d)}};
  if (!date.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  std::size_t pos = 19;
  nanoseconds fraction{0};
  if (s[pos] == '.') {
    std::size_t end = pos + 1;
    long long scale = 100000000;
    while (end < s.size() && s[end] >= '0' && s[end] <= '9') {
      if (end - pos > 9) return std::nullopt;
      fraction += nanoseconds((s[end] - '0') * scale);
      scale /= 10;
      ++end;
    }
    if (end == pos + 1) return std::nullopt;
    pos = end;
  }
  seconds offset{0};
  if (pos < s.size() && s[pos] == 'Z' && pos + 1 == s.size()) {
    // UTC
  } else if (pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') && s[pos + 3] == ':') {
    int oh = 0, om = 0;
    if (!number(pos + 1, 2, oh) || !number(pos + 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    offset = hours(oh) + minutes(om);
    if (s[pos] == '-') offset = -offset;
  } else {
    return std::nullopt;
  }
  return Time{sys_days{date}.time_since_epoch() + hours(h) + minutes(mi) + seconds(sec) - offset +
              fraction};
}

}  // namespace veridy::base
