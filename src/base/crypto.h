#pragma once
// Thin, checked wrappers over OpenSSL: the random source, digests and constant-time compare.

#include <cstddef>
#include <memory>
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

// A SHA-256 digest of data that arrives in pieces (an upload while it streams in).
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(Sha256Stream&&) noexcept;
  Sha256Stream& operator=(Sha256Stream&&) noexcept;

  void update(std::string_view data);
  // The raw 32-byte digest; the stream cannot be updated afterwards.
  std::string finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Compares without revealing where the texts differ (a length difference is not hidden).
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace veridy::base
