#pragma once
// Due dates as administrators think of them: a calendar date in the organisation's time zone
// (the display zone of base/timezone.h), due by the end of that day. Stored, like every time,
// as the UTC moment: the last second of the day there.

#include <optional>
#include <string>
#include <string_view>

#include "base/timefmt.h"

namespace veridy::base {

// "2025-03-31" (what a date input sends) as the end of that day in the organisation's zone;
// none for anything else, impossible dates included.
std::optional<Time> ParseDueDate(std::string_view text);

// The calendar day a due moment closes: "2025-03-31" for a date input, "Mar 31, 2025" to
// read. The day is read half a day before the moment, so that a moment stored as the end of a
// day in another zone (the host's, which decided before the organisation's zone could be set)
// still names its own day wherever the two zones are less than twelve hours apart.
std::string FormatDueDateInput(Time due);
std::string FormatDueDate(Time due);

}  // namespace veridy::base
