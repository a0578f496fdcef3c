#pragma once
// Due dates as administrators think of them: a calendar date in the host's time zone, due by
// the end of that day. Stored, like every time, as the UTC moment: the last second of the day
// in local time.

#include <optional>
#include <string>
#include <string_view>

#include "base/timefmt.h"

namespace veridy::base {

// "2025-03-31" (what a date input sends) as the end of that day in the host's time zone; none
// for anything else, impossible dates included.
std::optional<Time> ParseDueDate(std::string_view text);

// The local calendar date of a due moment: "2025-03-31" for a date input, "Mar 31, 2025" to
// read.
std::string FormatDueDateInput(Time due);
std::string FormatDueDate(Time due);

}  // namespace veridy::base
