#pragma once
// Version-4 UUIDs in their canonical 36-character lower-case text.

#include <optional>
#include <string>
#include <string_view>

namespace veridy::base {

inline constexpr std::string_view kZeroUUID = "00000000-0000-0000-0000-000000000000";

// A new random UUID; throws when the random source fails.
std::string NewUUID();

// True for the canonical form: 8-4-4-4-12 hexadecimal digits (any letter case) with hyphens.
bool IsCanonicalUUID(std::string_view text);

// Reads the textual forms people paste: canonical, with braces, "urn:uuid:" prefixed, or the
// 32 digits without hyphens, in any letter case. Returns the canonical lower-case text.
std::optional<std::string> ParseUUID(std::string_view text);

}  // namespace veridy::base
