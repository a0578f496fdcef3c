// The daily report's schedule text: HH:MM or a cron expression, turned into the six fields the
// timer takes; only the shape is checked here.

#include "scheduler/schedule.h"

#include <gtest/gtest.h>

namespace veridy::scheduler {
namespace {

// Runs two tables through parseSchedule(): one of texts it must turn into an exact expression, one
// of texts it must refuse with an exact ScheduleError message. Blank text gives nine o'clock every
// day, HH:MM becomes second 0 followed by minute and hour, five fields get a leading 0 and six
// pass through. Blanks around the text and runs of blanks or tabs between fields are dropped.
TEST(ParseScheduleTest, GivesTheSixFieldExpression) {
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"", "0 0 9 * * *"},
      {" \t ", "0 0 9 * * *"},
      {"18:30", "0 30 18 * * *"},
      {"7:5", "0 5 7 * * *"},
      {"09:05", "0 5 9 * * *"},
      {"  23:59\n", "0 59 23 * * *"},
      {"+8:+0", "0 0 8 * * *"},
      {"0:00", "0 0 0 * * *"},
      {"*/15 8-17 * * 1-5", "0 */15 8-17 * * 1-5"},
      {" 30\t9 * *   mon ", "0 30 9 * * mon"},
      {"30 0 9 * * *", "30 0 9 * * *"},
      {"a b c d e f", "a b c d e f"},  // fields are the timer's to check
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseSchedule(c.text), c.expected);
  }
}

// The message quotes the trimmed text: 9 30 appears without its outer blanks.
TEST(ParseScheduleTest, RefusesWithTheAdministratorsMessage) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"24:00", "invalid hour in 24:00"},
      {"-1:30", "invalid hour in -1:30"},
      {"+-0:30", "invalid hour in +-0:30"},
      {"ab:30", "invalid hour in ab:30"},
      {":30", "invalid hour in :30"},
      {"12:60", "invalid minute in 12:60"},
      {"12:", "invalid minute in 12:"},
      {"12:30:00", "invalid minute in 12:30:00"},
      {"12:3 0", "invalid minute in 12:3 0"},
      {"noon", "invalid schedule specification: noon"},
      {"  9 30  ", "invalid schedule specification: 9 30"},
      {"0 0 9 * * * 2024", "invalid cron expression: 0 0 9 * * * 2024"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      parseSchedule(c.text);
      // Reached only when the call returns; without it a wrongly accepted text would pass
      // unnoticed.
      ADD_FAILURE() << "accepted";
    } catch (const ScheduleError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

}  // namespace
}  // namespace veridy::scheduler
