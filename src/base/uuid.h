#pragma once
// Version-4 UUIDs in their canonical 36-character lower-case text.

#include <optional>
#include <string>
#include <string_view>

namespace veridy::base {

inline constexpr std::string_view kZeroUUID = "00000000-0000-0000-0000-000000000000";

// A new random UUID; throws when the random source fails.
std::string NewUUID();

// A new version-7 UUID: the current time in milliseconds first, so that rows keyed by it are
// appended at the end of their indexes instead of scattered over them. Within one process the
// values strictly increase, even within one millisecond. For records never looked up by id
// whose id need not hide when they were made.
std::string NewTimeOrderedUUID();

// A UUID-shaped identifier unique within this run of the process (a random value drawn once,
// plus a counter): for labels such as request ids, never for anything that must be unguessable.
std::string NewProcessUniqueID();

// True for the canonical form: 8-4-4-4-12 hexadecimal digits (any letter case) with hyphens.
bool IsCanonicalUUID(std::string_view text);

// Reads the textual forms people paste: canonical, with braces, "urn:uuid:" prefixed, or the
// 32 digits without hyphens, in any letter case. Returns the canonical lower-case text.
std::optional<std::string> ParseUUID(std::string_view text);

}  // namespace veridy::base
