/*
 * Checks how instants become text and come back. The stored form and ParseDBTime must invert each
 * other down to the nanosecond, and the export form is UTC cut to the second. The long, short and
 * RFC forms follow the display zone that ScopedDisplayZone sets until its scope ends. Cases
 * outside such a scope expect UTC, so a zone left set would break them.
 */
#include "base/timefmt.h"

#include <gtest/gtest.h>

#include "base/timezone.h"

namespace veridy::base {
namespace {

using namespace std::chrono;

// Builds the UTC instant from calendar fields, so expected values don't depend on the parser under
// test.
Time at(int y, unsigned mo, unsigned d, int h, int mi, int s, long long ns = 0) {
  return time_point_cast<nanoseconds>(sys_days{year{y} / mo / d}) + hours{h} + minutes{mi} +
         seconds{s} + nanoseconds{ns};
}

// Trailing zeros of the fraction go, so 120000000 ns prints as .12, and a zero fraction drops the
// point too.
TEST(TimeFormat, StoredFormTrimsFraction) {
  EXPECT_EQ(FormatDBTime(at(2025, 3, 5, 15, 7, 0)), "2025-03-05 15:07:00+00:00");
  EXPECT_EQ(FormatDBTime(at(2025, 3, 5, 15, 7, 9, 120000000)), "2025-03-05 15:07:09.12+00:00");
  EXPECT_EQ(FormatDBTime(at(1999, 12, 31, 23, 59, 59, 999999999)),
            "1999-12-31 23:59:59.999999999+00:00");
}

TEST(TimeFormat, RoundTripsRandomInstants) {
  for (long long i = 0; i < 2000; ++i) {
    // The instants are fixed, so a failure repeats. Each step adds 102,947,308,842 ns, about 103
    // seconds: i = 1 is 00:01:42.947308842.
    const Time t = at(2020, 1, 1, 0, 0, 0) + nanoseconds{i * 7919LL * 1000003LL * 13 + i};
    const auto back = ParseDBTime(FormatDBTime(t));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, t);
  }
}

TEST(TimeFormat, ParsesOtherWritersForms) {
  const Time want = at(2025, 3, 5, 15, 7, 0);
  // Offsets are subtracted to reach UTC: 16:07 at +01:00 and 10:07 at -05:00 are both 15:07. Text
  // with no offset is read as UTC.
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
  // February 30 has fields that are in range one by one, so the date must be checked as a whole. A
  // bare point, a one-digit offset and trailing text must fail too.
  for (const char* text : {"", "yesterday", "2025-13-01 00:00:00", "2025-02-30", "2025-03-05 25:00:00",
                           "2025-03-05 15:07:00.", "2025-03-05 15:07:00+1", "2025-03-05 15:07:00 junk"}) {
    EXPECT_FALSE(ParseDBTime(text).has_value()) << text;
  }
}

TEST(TimeFormat, PageFormsInUTCSayUTC) {
  const struct {
    Time t;
    std::string longForm;
    std::string shortForm;
  } cases[] = {
      {at(2025, 3, 5, 15, 7, 59), "March 5, 2025 at 3:07 PM UTC", "Mar 5, 2025 3:07 PM UTC"},
      {at(2025, 12, 31, 0, 5, 0), "December 31, 2025 at 12:05 AM UTC", "Dec 31, 2025 12:05 AM UTC"},
      {at(2026, 9, 1, 12, 0, 0), "September 1, 2026 at 12:00 PM UTC", "Sep 1, 2026 12:00 PM UTC"},
      {at(2026, 1, 10, 11, 59, 0), "January 10, 2026 at 11:59 AM UTC", "Jan 10, 2026 11:59 AM UTC"},
  };
  // Seconds are cut, so 15:07:59 stays 3:07 PM; hour 0 prints as 12 AM and hour 12 as 12 PM.
  for (const auto& c : cases) {
    EXPECT_EQ(FormatLongTime(c.t), c.longForm);
    EXPECT_EQ(FormatShortTime(c.t), c.shortForm);
  }
  EXPECT_EQ(FormatShortDate(at(2025, 3, 5, 23, 0, 0)), "Mar 5, 2025");
  EXPECT_EQ(FormatRFC1123(at(2024, 5, 14, 9, 0, 0)), "Tue, 14 May 2024 09:00:00 UTC");
  EXPECT_EQ(FormatRFC822(at(2024, 5, 14, 10, 3, 0)), "14 May 24 10:03 UTC");
}

// Every form people read moves with the display zone, date and weekday included, and names
// the abbreviation in force at that instant; the stored and exported forms never move.
TEST(TimeFormat, PeopleReadTimesInTheDisplayZone) {
  // 22:30 UTC on Tuesday 14 May is 00:30 in Berlin at +2 hours, so date and weekday both move to
  // Wednesday the 15th. The New York case goes back across a year end.
  const struct {
    const char* zone;
    Time t;
    const char* longForm;
    const char* shortForm;
    const char* shortDate;
    const char* rfc1123;
    const char* rfc822;
  } cases[] = {
      {"Europe/Berlin", at(2025, 3, 5, 14, 7, 0), "March 5, 2025 at 3:07 PM CET",
       "Mar 5, 2025 3:07 PM CET", "Mar 5, 2025", "Wed, 05 Mar 2025 15:07:00 CET",
       "05 Mar 25 15:07 CET"},
      {"Europe/Berlin", at(2024, 5, 14, 22, 30, 0), "May 15, 2024 at 12:30 AM CEST",
       "May 15, 2024 12:30 AM CEST", "May 15, 2024", "Wed, 15 May 2024 00:30:00 CEST",
       "15 May 24 00:30 CEST"},
      {"America/New_York", at(2026, 1, 1, 3, 0, 0), "December 31, 2025 at 10:00 PM EST",
       "Dec 31, 2025 10:00 PM EST", "Dec 31, 2025", "Wed, 31 Dec 2025 22:00:00 EST",
       "31 Dec 25 22:00 EST"},
      {"America/Sao_Paulo", at(2025, 3, 5, 15, 7, 0), "March 5, 2025 at 12:07 PM -03",
       "Mar 5, 2025 12:07 PM -03", "Mar 5, 2025", "Wed, 05 Mar 2025 12:07:00 -03",
       "05 Mar 25 12:07 -03"},
  };
  for (const auto& c : cases) {
    ScopedDisplayZone zone(c.zone);
    EXPECT_EQ(FormatLongTime(c.t), c.longForm) << c.zone;
    EXPECT_EQ(FormatShortTime(c.t), c.shortForm) << c.zone;
    EXPECT_EQ(FormatShortDate(c.t), c.shortDate) << c.zone;
    EXPECT_EQ(FormatRFC1123(c.t), c.rfc1123) << c.zone;
    EXPECT_EQ(FormatRFC822(c.t), c.rfc822) << c.zone;
    EXPECT_EQ(FormatISO8601UTC(c.t).back(), 'Z') << c.zone;
    EXPECT_EQ(*ParseDBTime(FormatDBTime(c.t)), c.t) << c.zone;
  }
  EXPECT_EQ(FormatLongTime(at(2025, 3, 5, 15, 7, 0)), "March 5, 2025 at 3:07 PM UTC")
      << "the zone before the scope is back";
}

TEST(TimeFormat, ExportFormIsUtcToTheSecond) {
  // The fraction is cut, never rounded up into the next second (or day).
  EXPECT_EQ(FormatISO8601UTC(at(2025, 3, 5, 15, 7, 9, 999'999'999)), "2025-03-05T15:07:09Z");
  EXPECT_EQ(FormatISO8601UTC(at(2025, 12, 31, 23, 59, 59, 999'999'999)), "2025-12-31T23:59:59Z");
  EXPECT_EQ(FormatISO8601UTC(at(2026, 1, 1, 0, 0, 0)), "2026-01-01T00:00:00Z");
}

}  // namespace
}  // namespace veridy::base
