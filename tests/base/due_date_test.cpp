#include "base/due_date.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

namespace veridy::base {
namespace {

using namespace std::chrono;

// The host's zone decides what a date means; each case sets one and puts the old one back.
class ZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = ::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  static void zone(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  std::optional<std::string> saved_;
};

TEST_F(ZoneTest, ADateIsDueAtTheEndOfThatDayInTheHostsZone) {
  struct Case {
    const char* zone;
    const char* date;
    Time due;  // UTC
  };
  const std::vector<Case> cases = {
      {"UTC", "2025-03-31", sys_days{2025y / March / 31} + 23h + 59min + 59s},
      {"America/New_York", "2025-03-31", sys_days{2025y / April / 1} + 3h + 59min + 59s},     // EDT
      {"America/New_York", "2025-01-15", sys_days{2025y / January / 16} + 4h + 59min + 59s},  // EST
      {"Asia/Tokyo", "2024-02-29", sys_days{2024y / February / 29} + 14h + 59min + 59s},
  };
  for (const Case& c : cases) {
    zone(c.zone);
    const auto due = ParseDueDate(c.date);
    ASSERT_TRUE(due) << c.zone << " " << c.date;
    EXPECT_EQ(*due, c.due) << c.zone << " " << c.date;
    EXPECT_EQ(FormatDueDateInput(*due), c.date) << c.zone;
  }
  zone("Asia/Tokyo");
  EXPECT_EQ(FormatDueDate(*ParseDueDate("2024-02-29")), "Feb 29, 2024");
}

TEST(DueDateTest, AnythingButACalendarDateIsRefused) {
  for (const char* text : {"", "2025-02-29", "2025-13-01", "2025-3-31", "31/03/2025",
                           "2025-03-31T00:00", "+025-03-31", "1969-12-31", "abcd-ef-gh"}) {
    EXPECT_FALSE(ParseDueDate(text)) << text;
  }
}

}  // namespace
}  // namespace veridy::base
