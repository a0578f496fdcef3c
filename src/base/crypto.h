#pragma once
// Thin, checked wrappers over OpenSSL: the random source, digests and constant-time compare.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace veridy::base {

// n bytes from the system's cryptographically secure source; throws Error("...") on failure.
std::string RandomBytes(std::size_t n);

// n random bytes as 2n lower-case hexadecimal digits.
std::string RandomHex(std::size_t n);

std::string HexEncode(std::string_view bytes, bool upper = false);

// Raw 32-byte digests.
std::string Sha256(std::string_view data);
std::string HmacSha256(std::string_view key, std::string_view data);

// Compares without revealing where the texts differ (a length difference is not hidden).
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace veridy::base
