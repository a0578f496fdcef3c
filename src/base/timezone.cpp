/*
 * Turns the tz database's binary zone files into immutable TimeZone objects that tell which offset
 * holds at an instant and which instant a wall-clock reading means. Load checks the name, looks in
 * a mutex-guarded cache and on a miss hands the file's bytes to FromTZif, which keeps the
 * transition table and has TZParser read the POSIX rule behind it. at() answers from the table up
 * to the last transition and from the rule, if there is one, after it; fromLocal is built on at().
 * The display zone is separate process-wide state, an atomic shared pointer, so a zone in use
 * outlives its replacement.
 */
#include "base/timezone.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace veridy::base {

using namespace std::chrono;

namespace {

constexpr std::size_t kMaxNameLength = 64;
// Real zone files are a few kilobytes; anything much larger is not one.
constexpr off_t kMaxZoneFileBytes = 256 * 1024;
constexpr std::int64_t kSecondsPerDay = 86400;

// ---- POSIX TZ strings (the TZif footer) ---------------------------------------------------

struct RuleDate {
  // Julian1 day 60 is March 1 in every year; Julian0 day 59 is February 29 in a leap year and
  // March 1 in others.
  enum class Kind { Julian1, Julian0, MonthWeekDay };
  Kind kind = Kind::MonthWeekDay;
  int day = 0;                   // Jn: 1..365; n: 0..365; Mm.w.d: d (0 = Sunday)
  int month = 0;                 // Mm.w.d only
  int week = 0;                  // Mm.w.d only; 5 is the last
  std::int64_t time = 2 * 3600;  // local seconds after midnight; may be negative or past 24h
};

}  // namespace

// Without a daylight type the standard offset holds all year and start and end go unread.
struct TimeZone::Rule {
  Type standard;
  std::optional<Type> daylight;
  RuleDate start, end;  // when daylight begins and ends, in the local time then in force
};

namespace {

// Reads the string once, left to right. The helpers advance pos_ and do not rewind on failure, so
// a false from one of them has to end the whole parse.
class TZParser {
 public:
  explicit TZParser(std::string_view s) : s_(s) {}

  // "CET-1CEST,M3.5.0,M10.5.0/3" gives standard +3600, daylight +7200, a start on the last Sunday
  // of March at 02:00 and an end on the last Sunday of October at 03:00. Text left over at the end
  // fails the parse.
  std::optional<TimeZone::Rule> parse() {
    TimeZone::Rule r;
    if (!abbreviation(r.standard.abbreviation)) return std::nullopt;
    std::int64_t off = 0;
    if (!offset(off, 24)) return std::nullopt;
    r.standard.utcOffset = static_cast<std::int32_t>(-off);  // POSIX counts west as positive
    if (done()) return r;
    TimeZone::Type dst;
    dst.dst = true;
    if (!abbreviation(dst.abbreviation)) return std::nullopt;
    // Daylight time is one hour ahead of standard unless the string gives its own offset, which
    // may be followed by the rule's comma or by nothing.
    dst.utcOffset = r.standard.utcOffset + 3600;
    if (!done() && peek() != ',') {
      if (!offset(off, 24)) return std::nullopt;
      dst.utcOffset = static_cast<std::int32_t>(-off);
    }
    r.daylight = dst;
    if (done()) {
      // No rule given: the C library's default, the United States' rule.
      r.start = {RuleDate::Kind::MonthWeekDay, 0, 3, 2, 7200};
      r.end = {RuleDate::Kind::MonthWeekDay, 0, 11, 1, 7200};
      return r;
    }
    if (!eat(',') || !date(r.start) || !eat(',') || !date(r.end) || !done()) return std::nullopt;
    return r;
  }

 private:
  bool done() const { return pos_ == s_.size(); }
  // The '\0' at the end matches no letter, digit or separator, so the scanning loops and eat()
  // stop there without a bounds check of their own.
  char peek() const { return done() ? '\0' : s_[pos_]; }
  bool eat(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }
  static bool isDigit(char c) { return c >= '0' && c <= '9'; }
  static bool isAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

  // Three or more letters, or anything of letters, digits, '+' and '-' inside <...>.
  bool abbreviation(std::string& out) {
    const std::size_t begin = pos_;
    // The quoted form admits numeric names: "<-03>3" yields the abbreviation "-03" and leaves "3"
    // for the offset.
    if (eat('<')) {
      while (!done() && peek() != '>') {
        const char c = peek();
        if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-') return false;
        ++pos_;
      }
      out = std::string(s_.substr(begin + 1, pos_ - begin - 1));
      return eat('>') && out.size() >= 3;
    }
    while (isAlpha(peek())) ++pos_;
    out = std::string(s_.substr(begin, pos_ - begin));
    return out.size() >= 3;
  }

  bool number(int& out, int maxValue) {
    if (!isDigit(peek())) return false;
    out = 0;
    while (isDigit(peek())) {
      out = out * 10 + (s_[pos_++] - '0');
      // Checked after each digit, so a long run of digits is refused before it could overflow the
      // int.
      if (out > maxValue) return false;
    }
    return true;
  }

  // [+-]hh[:mm[:ss]]
  bool offset(std::int64_t& out, int maxHours) {
    // The sign is kept apart from the hours so that "-0:30" comes out as -1800 even though its
    // hour is zero. The result has the sign as written; turning POSIX's west-positive offsets
    // round is left to parse().
    const bool negative = peek() == '-';
    if (peek() == '+' || peek() == '-') ++pos_;
    int h = 0, m = 0, sec = 0;
    if (!number(h, maxHours)) return false;
    if (eat(':')) {
      if (!number(m, 59)) return false;
      if (eat(':') && !number(sec, 59)) return false;
    }
    out = std::int64_t{h} * 3600 + m * 60 + sec;
    if (negative) out = -out;
    return true;
  }

  bool date(RuleDate& d) {
    if (eat('J')) {
      d.kind = RuleDate::Kind::Julian1;
      if (!number(d.day, 365) || d.day < 1) return false;
    } else if (eat('M')) {
      d.kind = RuleDate::Kind::MonthWeekDay;
      if (!number(d.month, 12) || d.month < 1 || !eat('.') || !number(d.week, 5) || d.week < 1 ||
          !eat('.') || !number(d.day, 6)) {
        return false;
      }
    } else {
      d.kind = RuleDate::Kind::Julian0;
      if (!number(d.day, 365)) return false;
    }
    // Transition times may be negative or reach 167 hours (RFC 8536 section 3.3.1).
    if (eat('/')) return offset(d.time, 167);
    return true;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

bool isLeap(int y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// Days since the epoch of the rule's date in year y.
std::int64_t ruleDay(int y, const RuleDate& d) {
  const sys_days jan1{year{y} / January / 1};
  switch (d.kind) {
    case RuleDate::Kind::Julian1:  // February 29 is never counted
      // J60 has to be March 1: in a leap year 59 days after January 1 is February 29, so days from
      // 60 on move by one.
      return (jan1 + days{d.day - 1 + (isLeap(y) && d.day >= 60 ? 1 : 0)})
          .time_since_epoch()
          .count();
    case RuleDate::Kind::Julian0:
      return (jan1 + days{d.day}).time_since_epoch().count();
    case RuleDate::Kind::MonthWeekDay:
      break;
  }
  const sys_days first{year{y} / month{static_cast<unsigned>(d.month)} / 1};
  const unsigned firstWeekday = weekday{first}.c_encoding();
  // The first term finds the month's first such weekday, the second adds whole weeks. For M10.5.0
  // in 2024, October 1 is a Tuesday (2), so (0 + 7 - 2) % 7 = 5 gives October 6, and four weeks
  // more give November 3; the loop below steps back to October 27.
  sys_days day = first + days{(d.day + 7 - static_cast<int>(firstWeekday)) % 7 + 7 * (d.week - 1)};
  const sys_days nextMonth = sys_days{year_month_day{first} + months{1}};
  while (day >= nextMonth) day -= days{7};  // week 5: the last such weekday
  return day.time_since_epoch().count();
}

// The result refers into r, so it is valid only as long as the rule is.
const TimeZone::Type& ruleTypeAt(const TimeZone::Rule& r, std::int64_t t) {
  if (!r.daylight) return r.standard;
  // The year is taken from the standard local date, since the UTC year can differ: 2024-12-31
  // 23:30 UTC is already 2025 at +1 hour.
  const int y =
      int(year_month_day{floor<days>(sys_seconds{seconds{t + r.standard.utcOffset}})}.year());
  // The start is read on the standard clock, the end on the daylight clock.
  const std::int64_t start =
      ruleDay(y, r.start) * kSecondsPerDay + r.start.time - r.standard.utcOffset;
  const std::int64_t end = ruleDay(y, r.end) * kSecondsPerDay + r.end.time - r.daylight->utcOffset;
  // Both bounds are UTC seconds; for Central Europe each falls at 01:00 UTC (02:00 minus one hour,
  // 03:00 minus two). Where daylight time spans the new year, as in the southern hemisphere, start
  // is later than end, and daylight is everything outside the stretch from end to start.
  const bool inDaylight = start < end ? (t >= start && t < end) : !(t >= end && t < start);
  return inDaylight ? *r.daylight : r.standard;
}

// ---- TZif ---------------------------------------------------------------------------------

class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  // The reading methods do no bounds checks, so callers must ask here first. The subtraction
  // relies on pos_ not having passed the end; otherwise it would wrap to a huge value.
  bool has(std::size_t n) const { return data_.size() - pos_ >= n; }
  std::size_t pos() const { return pos_; }
  void skip(std::size_t n) { pos_ += n; }
  std::uint8_t u8() { return static_cast<std::uint8_t>(data_[pos_++]); }
  std::uint32_t u32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | u8();
    return v;
  }
  std::int64_t i64() {
    // Gathered unsigned, high byte first, and cast at the end, so times before 1970 come out
    // negative.
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | u8();
    return static_cast<std::int64_t>(v);
  }
  std::string_view rest() const { return data_.substr(pos_); }
  std::string_view take(std::size_t n) {
    const std::string_view out = data_.substr(pos_, n);
    pos_ += n;
    return out;
  }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

struct Header {
  char version = 0;
  std::uint32_t isutcnt = 0, isstdcnt = 0, leapcnt = 0, timecnt = 0, typecnt = 0, charcnt = 0;
};

Header readHeader(Reader& r) {
  // 44 bytes: 4 of magic, 1 of version, 15 skipped and six counts of 4 each. The counts must be
  // read in this order.
  if (!r.has(44)) throw TimeZoneError("truncated TZif header");
  const std::string_view magic = r.take(4);
  if (magic != "TZif") throw TimeZoneError("not a TZif file");
  Header h;
  h.version = static_cast<char>(r.u8());
  r.skip(15);
  h.isutcnt = r.u32();
  h.isstdcnt = r.u32();
  h.leapcnt = r.u32();
  h.timecnt = r.u32();
  h.typecnt = r.u32();
  h.charcnt = r.u32();
  return h;
}

// The size of the data after a header, where timeBytes is 4 in the first block and 8 in the
// second. The sums are done in 64 bits because the counts come from the file and could wrap 32.
// Two transitions, two types and 8 abbreviation bytes with 8-byte times make 16 + 2 + 12 + 8 = 38.
std::uint64_t blockSize(const Header& h, std::uint64_t timeBytes) {
  return std::uint64_t{h.timecnt} * timeBytes + h.timecnt + std::uint64_t{h.typecnt} * 6 +
         h.charcnt + std::uint64_t{h.leapcnt} * (timeBytes + 4) + h.isstdcnt + h.isutcnt;
}

// Does not return. The error number is a parameter because closing the file first may overwrite
// errno.
void throwSystem(const std::string& what, const std::string& name, int err) {
  throw TimeZoneError(what + " time zone " + name + ": " + std::strerror(err));
}

std::string readZoneFile(const std::string& name) {
  const std::string path = ZoneInfoDir() + "/" + name;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) throw TimeZoneError("unknown time zone " + name);
    throwSystem("open", name, errno);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    throwSystem("stat", name, err);
  }
  // A directory ("Europe") or a device is no zone.
  if (!S_ISREG(st.st_mode) || st.st_size > kMaxZoneFileBytes) {
    ::close(fd);
    throw TimeZoneError("unknown time zone " + name);
  }
  std::string data(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  // One read may deliver less than asked for, so it goes on until the size from fstat is reached.
  // A file that ends sooner is reported as EIO rather than passed on padded with zeros.
  while (done < data.size()) {
    const ssize_t n = ::read(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      throwSystem("read", name, err);
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return data;
}

}  // namespace

// Checks nothing itself: at() relies on ascending transitions, a valid type index for each and at
// least one type. FromTZif establishes these for file data.
TimeZone::TimeZone(std::string name, std::vector<std::int64_t> transitions,
                   std::vector<std::uint8_t> transitionTypes, std::vector<Type> types,
                   std::shared_ptr<const Rule> footer)
    : name_(std::move(name)),
      transitions_(std::move(transitions)),
      transitionTypes_(std::move(transitionTypes)),
      types_(std::move(types)),
      footer_(std::move(footer)) {}

std::shared_ptr<const TimeZone> TimeZone::UTC() {
  // With no transitions and no footer, at() falls through to the first type for every instant.
  static const std::shared_ptr<const TimeZone> utc = std::make_shared<const TimeZone>(
      "UTC", std::vector<std::int64_t>{}, std::vector<std::uint8_t>{},
      std::vector<Type>{Type{0, false, "UTC"}}, nullptr);
  return utc;
}

std::shared_ptr<const TimeZone> TimeZone::FromTZif(std::string name, std::string_view data) {
  Reader r(data);
  const Header v1 = readHeader(r);
  // The first block holds 32-bit times and is skipped whole; the 64-bit block and the footer used
  // below exist only from version 2 on.
  if (v1.version < '2') throw TimeZoneError("TZif version 1 is not supported");
  const std::uint64_t skip = blockSize(v1, 4);
  if (!r.has(skip)) throw TimeZoneError("truncated TZif data");
  r.skip(skip);
  const Header h = readHeader(r);
  if (h.leapcnt != 0) throw TimeZoneError("leap-second zones are not supported");
  // Transitions name their type with one byte, hence at most 256 types; at least one is needed
  // because at() falls back on the first.
  if (h.typecnt == 0 || h.typecnt > 256 || h.charcnt == 0) throw TimeZoneError("bad TZif counts");
  // This one check covers every read up to the footer and comes before the vectors are sized, so a
  // false count cannot cause a huge allocation.
  if (!r.has(blockSize(h, 8))) throw TimeZoneError("truncated TZif data");

  std::vector<std::int64_t> transitions(h.timecnt);
  for (auto& t : transitions) t = r.i64();
  // at() searches this table by bisection, which needs it sorted.
  if (!std::is_sorted(transitions.begin(), transitions.end())) {
    throw TimeZoneError("TZif transitions out of order");
  }
  std::vector<std::uint8_t> indices(h.timecnt);
  for (auto& i : indices) {
    i = r.u8();
    if (i >= h.typecnt) throw TimeZoneError("bad TZif type index");
  }
  // The abbreviations are stored after the type records, so each record keeps its index until the
  // character table has been read.
  struct RawType {
    std::int32_t utoff;
    bool dst;
    std::uint8_t abbr;
  };
  std::vector<RawType> raw(h.typecnt);
  for (auto& t : raw) {
    t.utoff = static_cast<std::int32_t>(r.u32());
    t.dst = r.u8() != 0;
    t.abbr = r.u8();
    if (t.abbr >= h.charcnt) throw TimeZoneError("bad TZif abbreviation index");
  }
  const std::string_view chars = r.take(h.charcnt);
  std::vector<Type> types;
  for (const RawType& t : raw) {
    // The index is a byte position, not an entry number: in "LMT\0CEST\0CET\0" index 4 gives
    // "CEST" and index 9 gives "CET".
    const std::size_t end = chars.find('\0', t.abbr);
    if (end == std::string_view::npos) throw TimeZoneError("unterminated TZif abbreviation");
    types.push_back(Type{t.utoff, t.dst, std::string(chars.substr(t.abbr, end - t.abbr))});
  }
  // These indicators are not used, but they must be passed over to reach the footer. No
  // leap-second records lie in between, since their count was required to be zero.
  r.skip(std::uint64_t{h.isstdcnt} + h.isutcnt);

  // The footer: "\n<POSIX TZ string>\n"; empty means the last type simply goes on.
  std::shared_ptr<const Rule> footer;
  const std::string_view rest = r.rest();
  if (rest.size() < 2 || rest.front() != '\n') throw TimeZoneError("missing TZif footer");
  const std::size_t close = rest.find('\n', 1);
  if (close == std::string_view::npos) throw TimeZoneError("unterminated TZif footer");
  const std::string_view tz = rest.substr(1, close - 1);
  if (!tz.empty()) {
    auto rule = TZParser(tz).parse();
    if (!rule) throw TimeZoneError("unsupported TZ rule \"" + std::string(tz) + "\"");
    footer = std::make_shared<const Rule>(std::move(*rule));
  }
  return std::make_shared<const TimeZone>(std::move(name), std::move(transitions),
                                          std::move(indices), std::move(types), std::move(footer));
}

LocalOffset TimeZone::at(sys_seconds t) const {
  const std::int64_t s = t.time_since_epoch().count();
  const Type* type = nullptr;
  // The footer is tried first because it also governs the instant of the last transition itself.
  // Without a footer, later instants reach the search below and keep the last transition's type.
  if ((transitions_.empty() || s >= transitions_.back()) && footer_) {
    type = &ruleTypeAt(*footer_, s);
  } else if (transitions_.empty() || s < transitions_.front()) {
    type = &types_.front();  // before the first transition: type 0 (RFC 8536)
  } else {
    // Finds the first transition after s, so the one before it is in force. With transitions at
    // 100 and 200, s = 100 finds index 1 and uses entry 0: a transition counts from its own
    // second.
    const auto it = std::upper_bound(transitions_.begin(), transitions_.end(), s);
    type = &types_[transitionTypes_[static_cast<std::size_t>(it - transitions_.begin()) - 1]];
  }
  return LocalOffset{seconds{type->utcOffset}, type->abbreviation, type->dst};
}

sys_seconds TimeZone::fromLocal(sys_seconds local) const {
  // Offsets change at most once within a day or so of any instant in practice; the two seen a
  // day either side are the only candidates.
  const seconds before = at(local - days{1}).utcOffset;
  const seconds after = at(local + days{1}).utcOffset;
  std::optional<sys_seconds> latest;
  for (const seconds off : {before, after}) {
    const sys_seconds candidate = local - off;
    // An offset counts only if the zone really has it at the instant it leads to. When Berlin sets
    // its clocks back, 02:30 passes with both +2 and +1, giving 00:30 and 01:30 UTC, and the later
    // is kept.
    if (at(candidate).utcOffset == off && (!latest || candidate > *latest)) latest = candidate;
  }
  if (latest) return *latest;
  // Neither offset fits, so the reading lies in a gap. When Berlin goes from +1 to +2, 02:30 gives
  // 01:30 or 00:30 UTC; the larger uses the offset before the change and shows as 03:30.
  return std::max(local - before, local - after);
}

// Load appends the name to the zone directory, so this check decides which paths can be opened.
bool IsTimeZoneName(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameLength) return false;
  if (name.front() == '/' || name.back() == '/' || name.find("//") != std::string_view::npos ||
      name.find("..") != std::string_view::npos) {
    return false;
  }
  // Leap-second zones count seconds POSIX times do not; "localtime" is the host's zone under
  // a name, which would move with the host.
  if (name.starts_with("right/") || name == "localtime") return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
           c == '_' || c == '-' || c == '+';
  });
}

std::string ZoneInfoDir() {
  // An empty TZDIR counts as unset. The variable is read on each call, but zones already cached by
  // Load are not read again when it changes.
  const char* dir = std::getenv("TZDIR");
  return dir != nullptr && *dir != '\0' ? std::string(dir) : std::string("/usr/share/zoneinfo");
}

std::shared_ptr<const TimeZone> TimeZone::Load(std::string_view name) {
  if (!IsTimeZoneName(name)) throw TimeZoneError("invalid time zone name");
  if (name == "UTC") return UTC();
  static std::mutex mu;
  // Keyed by name and kept for the life of the process, so a zone file replaced on disk does not
  // affect a zone already loaded. The transparent comparison lets find() take the string_view
  // without building a string.
  static std::map<std::string, std::shared_ptr<const TimeZone>, std::less<>> cache;
  {
    std::lock_guard lock(mu);
    if (const auto it = cache.find(name); it != cache.end()) return it->second;
  }
  // Read outside the lock; a zone read twice by a race is the same zone. Failures are not
  // kept, so a refused name costs nothing but its own lookup.
  const std::string key(name);
  const std::string data = readZoneFile(key);
  std::shared_ptr<const TimeZone> zone;
  try {
    zone = FromTZif(key, data);
  } catch (const TimeZoneError& e) {
    // Parse errors do not carry the zone's name, so it is added here; readZoneFile's errors
    // already have it and are thrown outside this try.
    throw TimeZoneError("time zone " + key + ": " + e.what());
  }
  std::lock_guard lock(mu);
  // If another thread stored the zone first, emplace keeps that entry and this copy is dropped, so
  // both callers share one object.
  return cache.emplace(key, std::move(zone)).first->second;
}

namespace {

std::atomic<std::shared_ptr<const TimeZone>>& displayZoneSlot() {
  // A function-local static is set up on first use, so it holds UTC even when called during the
  // start-up of other static objects.
  static std::atomic<std::shared_ptr<const TimeZone>> slot{TimeZone::UTC()};
  return slot;
}

}  // namespace

std::shared_ptr<const TimeZone> DisplayZone() {
  return displayZoneSlot().load();
}

void SetDisplayZone(std::shared_ptr<const TimeZone> zone) {
  // Null selects UTC, so DisplayZone() does not return null and its callers need no check.
  displayZoneSlot().store(zone ? std::move(zone) : TimeZone::UTC());
}

// The old zone is saved before the new one is set. Nested scopes must end in reverse order, or an
// outer zone is put back too early.
ScopedDisplayZone::ScopedDisplayZone(std::shared_ptr<const TimeZone> zone)
    : previous_(DisplayZone()) {
  SetDisplayZone(std::move(zone));
}

ScopedDisplayZone::~ScopedDisplayZone() {
  SetDisplayZone(std::move(previous_));
}

}  // namespace veridy::base
