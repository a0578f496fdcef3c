/*
 * Pins down the text form of log lines, from single values up to whole records. FormatValue
 * decides whether a value needs quotes, FormatRecord joins time, level, message and fields in that
 * order, and Logger hands the finished line to a sink given at construction.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>

namespace veridy::log {
namespace {

TEST(Log, ValueQuotingRules) {
  // The no-break space literal is split before "break" because b is a hex digit and would
  // otherwise be taken into the \xa0 escape.
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"dev", "dev"},
      {"", R"("")"},
      {"two words", R"("two words")"},
      {"a=b", R"("a=b")"},
      {"say\"", R"("say\"")"},
      {"tab\there", R"("tab\there")"},
      {"back\\slash", "back\\slash"},  // a backslash alone needs no quotes
      {"12:30", "12:30"},
      {"ABCD-1234-EF56", "ABCD-1234-EF56"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"no\xc2\xa0" "break", R"("no\u00a0break")"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatValue(c.in), c.want) << c.in;
}

TEST(Log, RecordLayout) {
  EXPECT_EQ(FormatRecord("2025-03-05T15:07:00.000Z", Level::kInfo, "starting Veridy",
                         {{"version", "dev"}}),
            R"(time=2025-03-05T15:07:00.000Z level=INFO msg="starting Veridy" version=dev)");
  const std::runtime_error err("open database: file is not a database");
  EXPECT_EQ(FormatRecord("T", Level::kError, "failed to initialize application", {{"error", err}}),
            "time=T level=ERROR msg=\"failed to initialize application\" "
            "error=\"open database: file is not a database\"");
  EXPECT_EQ(FormatRecord("T", Level::kWarn, "x", {{"status", 503}, {"ok", false}}),
            "time=T level=WARN msg=x status=503 ok=false");
}

TEST(Log, LoggerWritesOneLinePerRecordWithLocalTime) {
  std::vector<std::string> lines;
  Logger logger([&](std::string_view line) { lines.emplace_back(line); });
  logger.Info("server listening", {{"addr", ":8080"}});
  ASSERT_EQ(lines.size(), 1u);
  // Clock and zone vary by machine, so only the shape is matched: three millisecond digits, then Z
  // or a numeric offset.
  const std::regex shape(
      R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) level=INFO msg="server listening" addr=:8080)");
  EXPECT_TRUE(std::regex_match(lines[0], shape)) << lines[0];
}

}  // namespace
}  // namespace veridy::log
