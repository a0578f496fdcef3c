#pragma once
// Times: one clock, one text form for the database, the log's form, and the page forms.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace veridy::base {

using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

Time Now();

// The stored form: "2006-01-02 15:04:05.999999999+00:00" in UTC, the fraction without
// trailing zeros and left out entirely when zero.
std::string FormatDBTime(Time t);

// Reads the stored form back. Also accepts a 'T' between date and time, a 'Z' offset, any
// numeric offset, and a missing offset (taken as UTC), so rows written by other tools read too.
std::optional<Time> ParseDBTime(std::string_view text);

// ISO 8601 in UTC to the second, for files read by other programs: "2025-03-05T15:07:09Z".
std::string FormatISO8601UTC(Time t);
// The same with the stored fraction of a second, without trailing zeros:
// "2025-03-05T15:07:09.12Z", "2025-03-05T15:07:09Z".
std::string FormatISO8601UTCPrecise(Time t);

// The forms people read are in the display zone (base/timezone.h, the organisation's zone),
// ending in the abbreviation in force at that instant; the stored, ISO and log forms are not.

// The daily report's forms: "Tue, 14 May 2024 09:00:00 UTC" (RFC 1123) and
// "14 May 24 10:03 CEST" (RFC 822).
std::string FormatRFC1123(Time t);
std::string FormatRFC822(Time t);

// An RFC 3339 time ("2024-05-14T09:00:00Z", "2024-05-14T11:00:00.5+02:00"); none for anything
// else, impossible dates included.
std::optional<Time> ParseRFC3339(std::string_view text);

// Local time with milliseconds and offset, as the log writes it: 2006-01-02T15:04:05.000+01:00
// ("Z" for UTC).
std::string FormatLocalRFC3339Millis(Time t);

// The recipient pages' form: "March 5, 2025 at 3:07 PM CET".
std::string FormatLongTime(Time t);

// The back office's form: "Mar 5, 2025 3:07 PM CET"; dates alone, without the zone:
// "Mar 5, 2025".
std::string FormatShortTime(Time t);
std::string FormatShortDate(Time t);

}  // namespace veridy::base
