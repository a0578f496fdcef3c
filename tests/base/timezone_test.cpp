#include "base/timezone.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "base/timefmt.h"

namespace veridy::base {
namespace {

using namespace std::chrono;

// "+0100", "-0300", "+0530": the form of date's %z.
std::string numericOffset(seconds off) {
  const long s = static_cast<long>(off.count());
  const long a = s < 0 ? -s : s;
  return fmt::format("{}{:02d}{:02d}", s < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
}

// What the C library says of each instant in that zone, through the date command: one line
// "<abbreviation> <offset>" per instant.
std::vector<std::string> peerReadings(const std::string& zone,
                                      const std::vector<std::int64_t>& instants) {
  const std::string input = ::testing::TempDir() + "/tz-instants-" + std::to_string(::getpid());
  {
    std::ofstream out(input);
    for (const std::int64_t s : instants) out << '@' << s << '\n';
  }
  const std::string command = "TZ=" + zone + " date -f " + input + " +'%Z %z'";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::vector<std::string> lines;
  if (pipe == nullptr) return lines;
  char buf[128];
  while (std::fgets(buf, sizeof buf, pipe) != nullptr) {
    std::string line(buf);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    lines.push_back(line);
  }
  ::pclose(pipe);
  std::remove(input.c_str());
  return lines;
}

// Every half hour (and the second before it) through a year inside the files' transitions and
// a year after 2037, where only the footer's rule answers; and some instants of the past.
std::vector<std::int64_t> instantsToCheck() {
  std::vector<std::int64_t> out = {0, 1, 820454400, 946684799, 946684800, 1234567890};
  for (const int y : {2025, 2041}) {
    const std::int64_t begin =
        sys_seconds{sys_days{year{y} / January / 1}}.time_since_epoch().count();
    const std::int64_t end =
        sys_seconds{sys_days{year{y + 1} / January / 1}}.time_since_epoch().count();
    for (std::int64_t s = begin; s < end; s += 1800) {
      out.push_back(s - 1);
      out.push_back(s);
    }
  }
  return out;
}

TEST(TimeZone, AgreesWithTheCLibraryEverywhere) {
  const std::vector<std::int64_t> instants = instantsToCheck();
  // Both hemispheres' daylight saving, letterless and half-hour zones, daylight saving that
  // ends at 24:00, a negative "daylight" offset (Dublin's winter), and a quarter-hour zone.
  for (const char* name : {"Europe/Berlin", "America/New_York", "Australia/Sydney",
                           "America/Sao_Paulo", "Asia/Kolkata", "America/Santiago", "Europe/Dublin",
                           "Australia/Lord_Howe", "Pacific/Chatham", "UTC"}) {
    const auto zone = TimeZone::Load(name);
    const std::vector<std::string> expected = peerReadings(name, instants);
    ASSERT_EQ(expected.size(), instants.size()) << name << ": the date command did not answer";
    int mismatches = 0;
    for (std::size_t i = 0; i < instants.size() && mismatches < 5; ++i) {
      const LocalOffset got = zone->at(sys_seconds{seconds{instants[i]}});
      const std::string reading = got.abbreviation + " " + numericOffset(got.utcOffset);
      if (reading != expected[i]) {
        ++mismatches;
        ADD_FAILURE() << name << " at @" << instants[i] << ": " << reading << ", date says "
                      << expected[i];
      }
    }
  }
}

TEST(TimeZone, SpotChecks) {
  const struct {
    const char* zone;
    sys_seconds at;
    const char* abbreviation;
    int offsetMinutes;
  } cases[] = {
      {"Europe/Berlin", sys_days{2025y / March / 5} + 14h + 7min, "CET", 60},
      {"Europe/Berlin", sys_days{2025y / March / 30} + 1h - 1s, "CET", 60},
      {"Europe/Berlin", sys_days{2025y / March / 30} + 1h, "CEST", 120},
      {"America/New_York", sys_days{2025y / July / 4} + 16h, "EDT", -240},
      {"Australia/Sydney", sys_days{2025y / January / 10}, "AEDT", 660},
      {"Australia/Sydney", sys_days{2025y / July / 10}, "AEST", 600},
      {"America/Sao_Paulo", sys_days{2025y / March / 5}, "-03", -180},
      {"Asia/Kolkata", sys_days{2025y / March / 5}, "IST", 330},
      // Past the files' last transition: the footer's rule alone.
      {"Europe/Berlin", sys_days{2040y / July / 1}, "CEST", 120},
      {"America/New_York", sys_days{2099y / December / 25}, "EST", -300},
      {"Australia/Sydney", sys_days{2060y / January / 1}, "AEDT", 660},
  };
  for (const auto& c : cases) {
    const LocalOffset got = TimeZone::Load(c.zone)->at(c.at);
    EXPECT_EQ(got.abbreviation, c.abbreviation) << c.zone << " " << c.at.time_since_epoch().count();
    EXPECT_EQ(got.utcOffset, minutes{c.offsetMinutes}) << c.zone;
  }
  EXPECT_EQ(TimeZone::Load("Europe/Berlin"), TimeZone::Load("Europe/Berlin")) << "read once";
}

TEST(TimeZone, NamesThatAreNoZoneAreRefusedBeforeAnyFileIsRead) {
  for (const std::string& name : std::vector<std::string>{
           "", "../etc/passwd", "/etc/passwd", "Europe/../../etc/passwd", "Europe/Berlin/",
           "Europe//Berlin", "right/Europe/Berlin", "localtime", "zone.tab", "Europe/Berlin\n",
           "Europe Berlin", std::string(65, 'A')}) {
    EXPECT_FALSE(IsTimeZoneName(name)) << name;
    EXPECT_THROW(TimeZone::Load(name), TimeZoneError) << name;
  }
  // Well formed, but no zone: unknown, a directory.
  for (const char* name : {"Nope/Nowhere", "Europe", "Etc"}) {
    EXPECT_TRUE(IsTimeZoneName(name)) << name;
    EXPECT_THROW(TimeZone::Load(name), TimeZoneError) << name;
  }
  for (const char* name :
       {"UTC", "Etc/GMT+5", "America/Argentina/Buenos_Aires", "America/Port-au-Prince"}) {
    EXPECT_NO_THROW(TimeZone::Load(name)) << name;
  }
}

TEST(TimeZone, DamagedFilesAreRefusedWhole) {
  std::ifstream in(ZoneInfoDir() + "/Europe/Berlin", std::ios::binary);
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(data.size(), 100u);
  EXPECT_NO_THROW(TimeZone::FromTZif("Europe/Berlin", data));
  // Cut anywhere before its footer's end, the file must be refused, never read past its end.
  for (std::size_t n = 0; n + 1 < data.size(); ++n) {
    EXPECT_THROW(TimeZone::FromTZif("cut", std::string_view(data).substr(0, n)), TimeZoneError)
        << n;
  }
  std::string version1 = data;
  version1[4] = '\0';
  EXPECT_THROW(TimeZone::FromTZif("v1", version1), TimeZoneError);
  std::string badRule = data;
  badRule.replace(badRule.rfind("CET-1"), 5, "CET?1");
  EXPECT_THROW(TimeZone::FromTZif("rule", badRule), TimeZoneError);
}

TEST(TimeZone, LocalReadingsBackToInstants) {
  const auto berlin = TimeZone::Load("Europe/Berlin");
  const auto local = [](sys_days d, seconds s) { return sys_seconds{d} + s; };
  // An ordinary reading, one in the hour that happens twice (the later instant), one in the
  // hour that never happens (the instant after the gap), and one past 2037.
  EXPECT_EQ(berlin->fromLocal(local(2025y / March / 5, 23h + 59min + 59s)),
            sys_days{2025y / March / 5} + 22h + 59min + 59s);
  EXPECT_EQ(berlin->fromLocal(local(2025y / October / 26, 2h + 30min)),
            sys_days{2025y / October / 26} + 1h + 30min);
  EXPECT_EQ(berlin->fromLocal(local(2025y / March / 30, 2h + 30min)),
            sys_days{2025y / March / 30} + 1h + 30min);
  EXPECT_EQ(berlin->fromLocal(local(2045y / July / 1, 12h)), sys_days{2045y / July / 1} + 10h);
  // Santiago's clocks go back at midnight: the last second of the day happens twice.
  EXPECT_EQ(
      TimeZone::Load("America/Santiago")->fromLocal(local(2025y / April / 5, 23h + 59min + 59s)),
      sys_days{2025y / April / 6} + 3h + 59min + 59s);
}

}  // namespace
}  // namespace veridy::base
