/*
 * Turns the report's schedule text into a six-field cron expression. The number of
 * whitespace-separated fields picks the form: fewer than five must be a clock time, five gain a
 * leading seconds field, and six are kept with single spaces between them.
 */
#include "scheduler/schedule.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <sstream>
#include <vector>

#include "base/strings.h"

namespace veridy::scheduler {
namespace {

std::vector<std::string> fieldsOf(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::vector<std::string> fields;
  for (std::string field; in >> field;) fields.push_back(field);
  return fields;
}

// A decimal integer with one optional sign, nothing else; none when the text is not one.
std::optional<long> decimal(std::string_view text) {
  const bool negative = !text.empty() && text.front() == '-';
  if (!text.empty() && (negative || text.front() == '+')) text.remove_prefix(1);
  // Refuses "" and a lone sign, and also "--5", whose second minus std::from_chars would otherwise
  // accept.
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  long value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Too many digits for a long also gives none, so the caller reports an invalid hour or minute.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return negative ? -value : value;
}

std::string join(const std::vector<std::string>& fields) {
  std::string out;
  for (const auto& f : fields) {
    if (!out.empty()) out += ' ';
    out += f;
  }
  return out;
}

}  // namespace

std::string parseSchedule(std::string_view text) {
  const std::string trimmed(base::TrimSpace(text));
  if (trimmed.empty()) return "0 0 9 * * *";
  const std::vector<std::string> fields = fieldsOf(trimmed);
  // "9:05" becomes "0 5 9 * * *". Text such as "1:2:3" fails on its minute part "2:3", because
  // only the first colon splits.
  if (fields.size() < 5) {
    const auto colon = trimmed.find(':');
    if (colon == std::string::npos)
      throw ScheduleError("invalid schedule specification: " + trimmed);
    const auto hour = decimal(std::string_view(trimmed).substr(0, colon));
    if (!hour || *hour < 0 || *hour > 23) throw ScheduleError("invalid hour in " + trimmed);
    const auto minute = decimal(std::string_view(trimmed).substr(colon + 1));
    if (!minute || *minute < 0 || *minute > 59) throw ScheduleError("invalid minute in " + trimmed);
    // Written from the parsed numbers, so signs and leading zeros do not reach the expression.
    return "0 " + std::to_string(*minute) + " " + std::to_string(*hour) + " * * *";
  }
  if (fields.size() == 5) return "0 " + join(fields);
  if (fields.size() == 6) return join(fields);
  throw ScheduleError("invalid cron expression: " + trimmed);
}

}  // namespace veridy::scheduler
