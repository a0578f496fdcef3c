// The timer's cron grammar and its next firing on the host's wall clock, daylight-saving
// changes included.

#include "scheduler/cron.h"

#include <gtest/gtest.h>
#include <time.h>

#include <optional>
#include <string>
#include <vector>

#include "support/tempdir.h"

namespace veridy::scheduler {
namespace {

using std::chrono::sys_seconds;
using std::chrono::system_clock;

// The process's zone for one test; the previous one is back afterwards.
class ScopedZone {
 public:
  explicit ScopedZone(const char* zone) : env_(std::in_place, "TZ", zone) { ::tzset(); }
  ~ScopedZone() {
    env_.reset();
    ::tzset();
  }
  ScopedZone(const ScopedZone&) = delete;
  ScopedZone& operator=(const ScopedZone&) = delete;

 private:
  std::optional<testing::ScopedEnv> env_;
};

// "2024-03-31 01:00:00" read as UTC.
sys_seconds utc(const char* text) {
  struct tm parts {};
  EXPECT_NE(::strptime(text, "%Y-%m-%d %H:%M:%S", &parts), nullptr) << text;
  return sys_seconds{std::chrono::seconds{::timegm(&parts)}};
}

// An instant as the host's wall clock shows it, with its offset: "2024-03-31 03:00:00 +0200".
std::string local(sys_seconds t) {
  const time_t secs = t.time_since_epoch().count();
  struct tm parts {};
  ::localtime_r(&secs, &parts);
  char text[40];
  ::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z", &parts);
  return text;
}

// The next `count` firings after `from` (a UTC text), in local wall-clock form.
std::vector<std::string> firings(const char* expression, const char* from, int count) {
  const CronSchedule schedule = CronSchedule::Parse(expression);
  std::vector<std::string> out;
  system_clock::time_point after = utc(from);
  for (int i = 0; i < count; ++i) {
    const auto next = schedule.next(after);
    if (!next) break;
    out.push_back(local(*next));
    after = *next;
  }
  return out;
}

using Firings = std::vector<std::string>;

// The firings after `from` (local wall time), in "%Y-%m-%d %H:%M:%S %z" form.
struct FiringCase {
  const char* expression;
  const char* from;
  Firings expected;
};

TEST(CronParseTest, RefusesWithTheFirstComplaint) {
  const struct {
    const char* expression;
    const char* error;
  } cases[] = {
      {"0 0 9 * *", "expected exactly 6 fields, found 5: 0 0 9 * *"},
      {"0 0 9 * * * *", "expected exactly 6 fields, found 7: 0 0 9 * * * *"},
      {"", "expected exactly 6 fields, found 0: "},
      {"0 0 1-2-3 * * *", "too many hyphens: 1-2-3"},
      {"0 */5/2 * * * *", "too many slashes: */5/2"},
      {"0 0 x * * *", "failed to parse int from x: parsing \"x\": invalid syntax"},
      {"0 0 1,,2 * * *", "failed to parse int from : parsing \"\": invalid syntax"},
      {"0 0 -5 * * *", "failed to parse int from : parsing \"\": invalid syntax"},
      {"0 0 9 * foo *", "failed to parse int from foo: parsing \"foo\": invalid syntax"},
      {"0 0 99999999999999999999 * * *",
       "failed to parse int from 99999999999999999999: parsing \"99999999999999999999\": value out "
       "of range"},
      {"0 */-2 * * * *", "negative number (-2) not allowed: -2"},
      {"0 0 9 0 * *", "beginning of range (0) below minimum (1): 0"},
      {"60 0 9 * * *", "end of range (60) above maximum (59): 60"},
      {"0 0 24 * * *", "end of range (24) above maximum (23): 24"},
      {"0 0 9 * 13 *", "end of range (13) above maximum (12): 13"},
      {"0 0 9 * * 7", "end of range (7) above maximum (6): 7"},
      {"0 0 9 * * sun-8", "end of range (8) above maximum (6): sun-8"},
      {"0 0 17-9 * * *", "beginning of range (17) beyond end of range (9): 17-9"},
      {"0 0 9 * * fri-mon", "beginning of range (5) beyond end of range (1): fri-mon"},
      {"0 */0 * * * *", "step of range should be a positive number: */0"},
      {"x 99 * * * *", "failed to parse int from x: parsing \"x\": invalid syntax"},
      {"0 0 9 * * monday", "failed to parse int from monday: parsing \"monday\": invalid syntax"},
      {"0 0 0 30 2 *", "schedule never fires: 0 0 0 30 2 *"},
      {"0 0 0 31 apr,jun,sep,nov ?", "schedule never fires: 0 0 0 31 apr,jun,sep,nov ?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expression);
    try {
      CronSchedule::Parse(c.expression);
      ADD_FAILURE() << "accepted";
    } catch (const CronError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

class CronUTCTest : public ::testing::Test {
 protected:
  ScopedZone zone_{"UTC"};
};

TEST_F(CronUTCTest, FieldsNamesRangesAndSteps) {
  const FiringCase cases[] = {
      {"0 0 9 * * *",
       "2024-05-14 09:00:00",
       {"2024-05-15 09:00:00 +0000", "2024-05-16 09:00:00 +0000"}},
      {"*/20 * * * * *",
       "2024-05-14 10:00:05",
       {"2024-05-14 10:00:20 +0000", "2024-05-14 10:00:40 +0000", "2024-05-14 10:01:00 +0000"}},
      {"0 5-20/5 10 * * *",
       "2024-05-14 10:07:00",
       {"2024-05-14 10:10:00 +0000", "2024-05-14 10:15:00 +0000", "2024-05-14 10:20:00 +0000",
        "2024-05-15 10:05:00 +0000"}},
      {"0 50/5 10 * * *",
       "2024-05-14 10:00:00",
       {"2024-05-14 10:50:00 +0000", "2024-05-14 10:55:00 +0000", "2024-05-15 10:50:00 +0000"}},
      {"0 30 9 * Dec,JAN Mon-FRI",
       "2024-12-30 12:00:00",
       {"2024-12-31 09:30:00 +0000", "2025-01-01 09:30:00 +0000", "2025-01-02 09:30:00 +0000",
        "2025-01-03 09:30:00 +0000"}},
      {"0 0 0 1,15 * *",
       "2024-01-31 00:00:00",
       {"2024-02-01 00:00:00 +0000", "2024-02-15 00:00:00 +0000", "2024-03-01 00:00:00 +0000"}},
      // Leap days only; 2100 is no leap year.
      {"0 0 0 29 2 *", "2097-01-01 00:00:00", {"2104-02-29 00:00:00 +0000"}},
      // The end of a year and of a leap February carry into the next month and year.
      {"59 59 23 * * *",
       "2024-02-28 23:59:59",
       {"2024-02-29 23:59:59 +0000", "2024-03-01 23:59:59 +0000"}},
      {"0 0 0 1 1 *",
       "2024-12-31 23:59:59",
       {"2025-01-01 00:00:00 +0000", "2026-01-01 00:00:00 +0000"}},
      // A fraction of a second after a firing does not fire it again.
      {"* * * * * *",
       "2024-05-14 10:00:00",
       {"2024-05-14 10:00:01 +0000", "2024-05-14 10:00:02 +0000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expression);
    EXPECT_EQ(firings(c.expression, c.from, static_cast<int>(c.expected.size())), c.expected);
  }
}

TEST_F(CronUTCTest, DayOfMonthAndDayOfWeekMatchTogetherUnlessBothAreRestricted) {
  // September 2024: the 1st is a Sunday, the 13th a Friday.
  const struct {
    const char* expression;
    Firings expected;
  } cases[] = {
      // Both restricted: either one matches.
      {"0 0 0 13 * fri",
       {"2024-09-06 00:00:00 +0000", "2024-09-13 00:00:00 +0000", "2024-09-20 00:00:00 +0000",
        "2024-09-27 00:00:00 +0000", "2024-10-04 00:00:00 +0000", "2024-10-11 00:00:00 +0000",
        "2024-10-13 00:00:00 +0000"}},
      // A wildcard day of week leaves the day of month alone.
      {"0 0 0 13 * *", {"2024-09-13 00:00:00 +0000", "2024-10-13 00:00:00 +0000"}},
      {"0 0 0 13 * */1", {"2024-09-13 00:00:00 +0000", "2024-10-13 00:00:00 +0000"}},
      {"0 0 0 ? * mon", {"2024-09-02 00:00:00 +0000", "2024-09-09 00:00:00 +0000"}},
      // A wildcard with a step above 1 restricts: either one matches.
      {"0 0 0 13 * */3",
       {"2024-09-01 00:00:00 +0000", "2024-09-04 00:00:00 +0000", "2024-09-07 00:00:00 +0000",
        "2024-09-08 00:00:00 +0000", "2024-09-11 00:00:00 +0000", "2024-09-13 00:00:00 +0000"}},
      {"0 0 0 */10 * mon",
       {"2024-09-01 00:00:00 +0000", "2024-09-02 00:00:00 +0000", "2024-09-09 00:00:00 +0000",
        "2024-09-11 00:00:00 +0000", "2024-09-16 00:00:00 +0000", "2024-09-21 00:00:00 +0000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expression);
    EXPECT_EQ(firings(c.expression, "2024-08-31 12:00:00", static_cast<int>(c.expected.size())),
              c.expected);
  }
}

// Berlin: on 2024-03-31 the clocks go from 02:00 to 03:00 (01:00 UTC); on 2024-10-27 from 03:00
// back to 02:00 (01:00 UTC).
class CronBerlinTest : public ::testing::Test {
 protected:
  ScopedZone zone_{"Europe/Berlin"};
};

TEST_F(CronBerlinTest, SkippedWallTimesFireOnceAtTheEndOfTheGap) {
  const FiringCase cases[] = {
      {"0 30 2 * * *",
       "2024-03-29 12:00:00",
       {"2024-03-30 02:30:00 +0100", "2024-03-31 03:00:00 +0200", "2024-04-01 02:30:00 +0200"}},
      // Three skipped times, one firing.
      {"0 0,20,40 2 * * *",
       "2024-03-30 12:00:00",
       {"2024-03-31 03:00:00 +0200", "2024-04-01 02:00:00 +0200", "2024-04-01 02:20:00 +0200"}},
      // A skipped time and a real one at the same instant fire once.
      {"0 */15 * * * *",
       "2024-03-31 00:30:00",
       {"2024-03-31 01:45:00 +0100", "2024-03-31 03:00:00 +0200", "2024-03-31 03:15:00 +0200"}},
      {"0 0 * * * *",
       "2024-03-30 23:30:00",
       {"2024-03-31 01:00:00 +0100", "2024-03-31 03:00:00 +0200", "2024-03-31 04:00:00 +0200"}},
      {"0 30 3 * * *", "2024-03-30 12:00:00", {"2024-03-31 03:30:00 +0200"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expression);
    EXPECT_EQ(firings(c.expression, c.from, static_cast<int>(c.expected.size())), c.expected);
  }
}

TEST_F(CronBerlinTest, RepeatedWallTimesFireTwiceOnlyForEveryHourJobs) {
  const FiringCase cases[] = {
      {"0 30 2 * * *",
       "2024-10-26 12:00:00",
       {"2024-10-27 02:30:00 +0200", "2024-10-28 02:30:00 +0100"}},
      // Starting inside the second occurrence: the fixed time has had its firing.
      {"0 30 2 * * *", "2024-10-27 01:10:00", {"2024-10-28 02:30:00 +0100"}},
      {"0 */15 2 * * *",
       "2024-10-26 23:50:00",
       {"2024-10-27 02:00:00 +0200", "2024-10-27 02:15:00 +0200", "2024-10-27 02:30:00 +0200",
        "2024-10-27 02:45:00 +0200", "2024-10-28 02:00:00 +0100"}},
      {"0 */15 * * * *",
       "2024-10-27 00:40:00",
       {"2024-10-27 02:45:00 +0200", "2024-10-27 02:00:00 +0100", "2024-10-27 02:15:00 +0100",
        "2024-10-27 02:30:00 +0100", "2024-10-27 02:45:00 +0100", "2024-10-27 03:00:00 +0100"}},
      // Every-hour jobs starting inside the second occurrence go on from there.
      {"0 */15 * * * *",
       "2024-10-27 01:20:00",
       {"2024-10-27 02:30:00 +0100", "2024-10-27 02:45:00 +0100"}},
      {"0 0 * * * *",
       "2024-10-26 22:30:00",
       {"2024-10-27 01:00:00 +0200", "2024-10-27 02:00:00 +0200", "2024-10-27 02:00:00 +0100",
        "2024-10-27 03:00:00 +0100"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.expression) + " from " + c.from);
    EXPECT_EQ(firings(c.expression, c.from, static_cast<int>(c.expected.size())), c.expected);
  }
}

TEST(CronZoneTest, AGapAtMidnightMovesTheDailyJobToTheFirstInstantOfTheDay) {
  // Santiago skipped from 2024-09-08 00:00 to 01:00 (04:00 UTC).
  ScopedZone zone("America/Santiago");
  EXPECT_EQ(firings("0 0 0 * * *", "2024-09-06 12:00:00", 3),
            (Firings{"2024-09-07 00:00:00 -0400", "2024-09-08 01:00:00 -0300",
                     "2024-09-09 00:00:00 -0300"}));
}

}  // namespace
}  // namespace veridy::scheduler
