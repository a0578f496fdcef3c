/*
 * Checks the conversion between a calendar date and the instant at which it falls due, the last
 * second of that day in the display zone. Parsing and formatting take no zone argument; both use
 * the one set by ScopedDisplayZone, so each test sets it before calling them.
 */
#include "base/due_date.h"

#include <gtest/gtest.h>

#include "base/timezone.h"

namespace veridy::base {
namespace {

using namespace std::chrono;

TEST(DueDateTest, ADateIsDueAtTheEndOfThatDayInTheOrganisationsZone) {
  struct Case {
    const char* zone;
    const char* date;
    Time due;  // UTC
  };
  // New York is four hours behind UTC in March, so 23:59:59 on the 31st is 03:59:59 UTC on April
  // 1. In January it is five hours behind, which gives 04:59:59.
  const std::vector<Case> cases = {
      {"UTC", "2025-03-31", sys_days{2025y / March / 31} + 23h + 59min + 59s},
      {"America/New_York", "2025-03-31", sys_days{2025y / April / 1} + 3h + 59min + 59s},     // EDT
      {"America/New_York", "2025-01-15", sys_days{2025y / January / 16} + 4h + 59min + 59s},  // EST
      {"Asia/Tokyo", "2024-02-29", sys_days{2024y / February / 29} + 14h + 59min + 59s},
      {"Asia/Kolkata", "2025-03-31", sys_days{2025y / March / 31} + 18h + 29min + 59s},
      {"Australia/Sydney", "2025-01-15", sys_days{2025y / January / 15} + 12h + 59min + 59s},  // AEDT
      {"Europe/Berlin", "2045-07-01", sys_days{2045y / July / 1} + 21h + 59min + 59s},  // CEST, by rule
  };
  for (const Case& c : cases) {
    // Has to stay alive for the parse and the format alike, as the round trip holds only if both
    // see the same zone.
    ScopedDisplayZone zone(c.zone);
    const auto due = ParseDueDate(c.date);
    ASSERT_TRUE(due) << c.zone << " " << c.date;
    EXPECT_EQ(*due, c.due) << c.zone << " " << c.date;
    EXPECT_EQ(FormatDueDateInput(*due), c.date) << c.zone;
  }
  ScopedDisplayZone zone("Asia/Tokyo");
  EXPECT_EQ(FormatDueDate(*ParseDueDate("2024-02-29")), "Feb 29, 2024");
}

// Due dates stored before the organisation's zone was set ended the day in the host's zone;
// they keep naming their day when the zones are less than half a day apart, both ways.
TEST(DueDateTest, ADateStoredInAnotherZoneKeepsItsDay) {
  // The end of 2025-01-01 in New York is 04:59:59 UTC on January 2. Taking the UTC date of that
  // instant would name the wrong day; the expected answer is still January 1.
  const struct {
    const char* storedIn;
    const char* shownIn;
  } cases[] = {{"America/New_York", "UTC"},     {"UTC", "America/New_York"},
               {"Europe/Berlin", "UTC"},        {"Australia/Sydney", "Asia/Kolkata"},
               {"Asia/Kolkata", "Europe/Berlin"}, {"America/Los_Angeles", "Europe/Berlin"}};
  for (const auto& c : cases) {
    for (const char* date : {"2025-01-01", "2025-03-31", "2025-10-26", "2025-12-31"}) {
      Time due;
      {
        // The inner block ends the storing zone before the showing zone is set, so the two never
        // overlap.
        ScopedDisplayZone zone(c.storedIn);
        due = *ParseDueDate(date);
      }
      ScopedDisplayZone zone(c.shownIn);
      EXPECT_EQ(FormatDueDateInput(due), date) << c.storedIn << " shown in " << c.shownIn;
    }
  }
}

// The form is strict: months need two digits and nothing may follow the day. "+025-03-31" has the
// right length but a sign in the year, 2025 has no February 29, and a date before 1970 is refused
// as well.
TEST(DueDateTest, AnythingButACalendarDateIsRefused) {
  for (const char* text : {"", "2025-02-29", "2025-13-01", "2025-3-31", "31/03/2025",
                           "2025-03-31T00:00", "+025-03-31", "1969-12-31", "abcd-ef-gh"}) {
    EXPECT_FALSE(ParseDueDate(text)) << text;
  }
}

}  // namespace
}  // namespace veridy::base
