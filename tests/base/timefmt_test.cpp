#include "base/timefmt.h"

#include <gtest/gtest.h>

namespace veridy::base {
namespace {

using namespace std::chrono;

Time at(int y, unsigned mo, unsigned d, int h, int mi, int s, long long ns = 0) {
  return time_point_cast<nanoseconds>(sys_days{year{y} / mo / d}) + hours{h} + minutes{mi} +
         seconds{s} + nanoseconds{ns};
}

TEST(TimeFormat, StoredFormTrimsFraction) {
  EXPECT_EQ(FormatDBTime(at(2025, 3, 5, 15, 7, 0)), "2025-03-05 15:07:00+00:00");
  EXPECT_EQ(FormatDBTime(at(2025, 3, 5, 15, 7, 9, 120000000)), "2025-03-05 15:07:09.12+00:00");
  EXPECT_EQ(FormatDBTime(at(1999, 12, 31, 23, 59, 59, 999999999)),
            "1999-12-31 23:59:59.999999999+00:00");
}

TEST(TimeFormat, RoundTripsRandomInstants) {
  for (long long i = 0; i < 2000; ++i) {
    const Time t = at(2020, 1, 1, 0, 0, 0) + nanoseconds{i * 7919LL * 1000003LL * 13 + i};
    const auto back = ParseDBTime(FormatDBTime(t));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, t);
  }
}

TEST(TimeFormat, ParsesOtherWritersForms) {
  const Time want = at(2025, 3, 5, 15, 7, 0);
  for (const char* text : {"2025-03-05 15:07:00+00:00", "2025-03-05T15:07:00Z",
                           "2025-03-05 16:07:00+01:00", "2025-03-05 10:07:00-05:00",
                           "2025-03-05 15:07:00", "2025-03-05T15:07:00.000+0000"}) {
    const auto t = ParseDBTime(text);
    ASSERT_TRUE(t.has_value()) << text;
    EXPECT_EQ(*t, want) << text;
  }
  EXPECT_EQ(ParseDBTime("2025-03-05"), at(2025, 3, 5, 0, 0, 0));
}

TEST(TimeFormat, RefusesGarbage) {
  for (const char* text : {"", "yesterday", "2025-13-01 00:00:00", "2025-02-30", "2025-03-05 25:00:00",
                           "2025-03-05 15:07:00.", "2025-03-05 15:07:00+1", "2025-03-05 15:07:00 junk"}) {
    EXPECT_FALSE(ParseDBTime(text).has_value()) << text;
  }
}

TEST(TimeFormat, PageForms) {
  const struct {
    Time t;
    std::string longForm;
    std::string shortForm;
  } cases[] = {
      {at(2025, 3, 5, 15, 7, 59), "March 5, 2025 at 3:07 PM", "Mar 5, 2025 3:07 PM"},
      {at(2025, 12, 31, 0, 5, 0), "December 31, 2025 at 12:05 AM", "Dec 31, 2025 12:05 AM"},
      {at(2026, 9, 1, 12, 0, 0), "September 1, 2026 at 12:00 PM", "Sep 1, 2026 12:00 PM"},
      {at(2026, 1, 10, 11, 59, 0), "January 10, 2026 at 11:59 AM", "Jan 10, 2026 11:59 AM"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatLongTime(c.t), c.longForm);
    EXPECT_EQ(FormatShortTime(c.t), c.shortForm);
  }
  EXPECT_EQ(FormatShortDate(at(2025, 3, 5, 23, 0, 0)), "Mar 5, 2025");
}

TEST(TimeFormat, ExportFormIsUtcToTheSecond) {
  // The fraction is cut, never rounded up into the next second (or day).
  EXPECT_EQ(FormatISO8601UTC(at(2025, 3, 5, 15, 7, 9, 999'999'999)), "2025-03-05T15:07:09Z");
  EXPECT_EQ(FormatISO8601UTC(at(2025, 12, 31, 23, 59, 59, 999'999'999)), "2025-12-31T23:59:59Z");
  EXPECT_EQ(FormatISO8601UTC(at(2026, 1, 1, 0, 0, 0)), "2026-01-01T00:00:00Z");
}

}  // namespace
}  // namespace veridy::base
