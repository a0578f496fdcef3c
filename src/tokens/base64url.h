#pragma once
// Base64url without padding (RFC 4648 section 5), decoded strictly: only the canonical encoding
// of some byte string is accepted, so every token has exactly one spelling.

#include <optional>
#include <string>
#include <string_view>

namespace veridy::tokens {

std::string Base64URLEncode(std::string_view bytes);

// Nullopt for any character outside A-Z a-z 0-9 '-' '_' (padding '=', line breaks and the
// standard alphabet's '+' and '/' included), a length that leaves a single character in the
// last group, and a last character whose unused low bits are not zero.
std::optional<std::string> Base64URLDecode(std::string_view text);

}  // namespace veridy::tokens
