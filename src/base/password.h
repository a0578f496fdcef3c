#pragma once
// bcrypt through libxcrypt. libxcrypt silently truncates at 72 bytes, so callers refuse longer
// passwords before hashing (kMaxPasswordBytes).

#include <string>
#include <string_view>

namespace veridy::base {

inline constexpr std::size_t kMaxPasswordBytes = 72;
inline constexpr int kBcryptCost = 10;

// "$2b$10$..." hash of the password; throws Error on failure or on a password over 72 bytes.
std::string HashPassword(std::string_view password, int cost = kBcryptCost);

// True when the password matches a $2a$/$2b$/$2y$ hash; false for any malformed hash.
bool CheckPassword(std::string_view hash, std::string_view password);

}  // namespace veridy::base
