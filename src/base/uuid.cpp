#include "base/uuid.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>

#include "base/crypto.h"

namespace veridy::base {

namespace {

// The canonical text of 16 bytes, with the version nibble and the RFC 4122 variant set.
std::string canonical(std::string b, unsigned version) {
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) | (version << 4));
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) | 0x80);
  const std::string hex = HexEncode(b);
  std::string out;
  out.reserve(36);
  out.append(hex, 0, 8).append(1, '-').append(hex, 8, 4).append(1, '-').append(hex, 12, 4);
  out.append(1, '-').append(hex, 16, 4).append(1, '-').append(hex, 20, 12);
  return out;
}

}  // namespace

std::string NewUUID() { return canonical(RandomBytes(16), 4); }

std::string NewTimeOrderedUUID() {
  // The 48-bit millisecond time and a 12-bit sequence number within it, packed so that one
  // atomic value orders every id this process makes; a clock that steps back is ignored
  // until it has caught up again.
  static std::atomic<std::uint64_t> last{0};
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  std::uint64_t prev = last.load(std::memory_order_relaxed);
  std::uint64_t next = 0;
  do {
    next = std::max(ms << 12, prev + 1);
  } while (!last.compare_exchange_weak(prev, next, std::memory_order_relaxed));
  std::string b = RandomBytes(16);
  const std::uint64_t stamp = next >> 12;
  const std::uint64_t sequence = next & 0xFFF;
  for (int i = 0; i < 6; ++i) b[i] = static_cast<char>((stamp >> (8 * (5 - i))) & 0xFF);
  b[6] = static_cast<char>((sequence >> 8) & 0x0F);
  b[7] = static_cast<char>(sequence & 0xFF);
  return canonical(std::move(b), 7);
}

std::string NewProcessUniqueID() {
  static const std::string base = RandomBytes(16);
  static std::atomic<std::uint64_t> counter{0};
  std::uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);
  std::string b = base;
  // The counter is added into the last eight bytes, which no version or variant bit touches.
  for (int i = 15; i >= 8 && n != 0; --i) {
    const unsigned sum = static_cast<unsigned char>(b[static_cast<std::size_t>(i)]) + (n & 0xFF);
    b[static_cast<std::size_t>(i)] = static_cast<char>(sum & 0xFF);
    n = (n >> 8) + (sum >> 8);
  }
  return canonical(std::move(b), 4);
}

namespace {

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && lower(s.substr(0, prefix.size())) == prefix;
}

}  // namespace

bool IsCanonicalUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? s[i] != '-' : !isHex(s[i])) return false;
  }
  return true;
}

std::optional<std::string> ParseUUID(std::string_view s) {
  if (startsWithNoCase(s, "urn:uuid:")) {
    s.remove_prefix(9);
  } else if (s.size() == 38 && s.front() == '{' && s.back() == '}') {
    s = s.substr(1, 36);
  }
  if (IsCanonicalUUID(s)) return lower(s);
  if (s.size() == 32) {
    for (const char c : s) {
      if (!isHex(c)) return std::nullopt;
    }
    const std::string h = lower(s);
    return h.substr(0, 8) + '-' + h.substr(8, 4) + '-' + h.substr(12, 4) + '-' + h.substr(16, 4) +
           '-' + h.substr(20, 12);
  }
  return std::nullopt;
}

}  // namespace veridy::base
