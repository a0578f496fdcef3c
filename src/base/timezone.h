#pragma once
// Time zones from the system's tz database (TZif files under /usr/share/zoneinfo, Debian's
// tzdata): the UTC offset and abbreviation in force at an instant, and the process-wide zone
// in which times are shown to people. Stored times stay UTC; only their display moves.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace veridy::base {

// A zone that cannot be had: a refused name, a zone the database does not know, or a file
// that is not a usable TZif file. what() says which, for logs.
class TimeZoneError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct LocalOffset {
  std::chrono::seconds utcOffset{0};  // east of Greenwich is positive
  std::string abbreviation;           // "CET", "EDT", or numeric like "-03"
  bool dst = false;
};

class TimeZone {
 public:
  // Always available, also without tzdata.
  static std::shared_ptr<const TimeZone> UTC();

  // The zone of that IANA name ("Europe/Berlin"), read once and then shared. The name is
  // checked (IsTimeZoneName) before any file is touched. Throws TimeZoneError.
  static std::shared_ptr<const TimeZone> Load(std::string_view name);

  // A zone from the bytes of a TZif file, version 2 or later. Throws TimeZoneError.
  static std::shared_ptr<const TimeZone> FromTZif(std::string name, std::string_view data);

  const std::string& name() const { return name_; }

  LocalOffset at(std::chrono::sys_seconds t) const;

  // The instant whose wall-clock reading here is `local` (a local date and time written as if
  // it were UTC). When the reading occurs twice (clocks set back), the later instant; when it
  // never occurs (clocks set forward), the first instant after the gap that the reading would
  // have named under the offset before it.
  std::chrono::sys_seconds fromLocal(std::chrono::sys_seconds local) const;

  // The rule of a POSIX TZ string such as "CET-1CEST,M3.5.0,M10.5.0/3", or "<-03>3".
  struct Rule;
  struct Type {
    std::int32_t utcOffset = 0;
    bool dst = false;
    std::string abbreviation{};
  };

  TimeZone(std::string name, std::vector<std::int64_t> transitions,
           std::vector<std::uint8_t> transitionTypes, std::vector<Type> types,
           std::shared_ptr<const Rule> footer);

 private:
  std::string name_;
  std::vector<std::int64_t> transitions_;      // ascending UTC seconds
  std::vector<std::uint8_t> transitionTypes_;  // index into types_, one per transition
  std::vector<Type> types_;
  std::shared_ptr<const Rule> footer_;  // after the last transition; null when absent
};

// The shape of a zone name, checked before a name ever becomes a path: 1 to 64 characters of
// letters, digits, '/', '_', '-' and '+', no leading, trailing or doubled '/', nothing that
// reads as "..". Leap-second zones ("right/...") and the host's "localtime" are refused.
bool IsTimeZoneName(std::string_view name);

// Where the zone files are read from: $TZDIR when set (as the C library does), else
// /usr/share/zoneinfo.
std::string ZoneInfoDir();

// The zone in which the formatters of timefmt.h show times. UTC until the application sets
// the organisation's zone, which it does whenever its configuration is loaded or reloaded.
std::shared_ptr<const TimeZone> DisplayZone();
void SetDisplayZone(std::shared_ptr<const TimeZone> zone);

// Shows times in `zone` for its lifetime, then restores the zone before it. For tests.
class ScopedDisplayZone {
 public:
  explicit ScopedDisplayZone(std::shared_ptr<const TimeZone> zone);
  explicit ScopedDisplayZone(std::string_view name) : ScopedDisplayZone(TimeZone::Load(name)) {}
  ~ScopedDisplayZone();
  ScopedDisplayZone(const ScopedDisplayZone&) = delete;
  ScopedDisplayZone& operator=(const ScopedDisplayZone&) = delete;

 private:
  std::shared_ptr<const TimeZone> previous_;
};

}  // namespace veridy::base
