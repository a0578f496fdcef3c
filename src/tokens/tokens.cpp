/*
 * Turns a pair of ids into a signed text token and reads it back. Generate canonicalises the ids,
 * joins them with two Unix times, appends a hex HMAC and encodes the whole; parse undoes this in
 * reverse and checks the signature before it looks at a field. Parse and ParseExpired differ only
 * in the flag they pass to parse. The methods are const and share the key, lifetime and clock set
 * by the constructor.
 */
#include "tokens/tokens.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <vector>

#include "base/crypto.h"
#include "base/strings.h"
#include "base/uuid.h"
#include "tokens/base64url.h"

namespace veridy::tokens {

namespace {

using std::chrono::seconds;
using std::chrono::sys_seconds;

std::string computeHMAC(std::string_view data, std::string_view secret) {
  return base::HmacSha256(secret, data);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads either letter case; "4a" gives 4 << 4 | 10 = 74. Empty input yields an empty string, not
// nullopt.
std::optional<std::string> hexDecode(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hexValue(hex[i]);
    const int lo = hexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

// A signed 64-bit decimal: optional sign, then digits only, nothing else.
std::optional<std::int64_t> parseInt64(std::string_view text) {
  // std::from_chars takes a '-' but no '+', so the plus is stripped here, and the inner test keeps
  // "+-5" from passing as -5.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end test refuses trailing text such as "12x"; ec reports missing digits and values beyond
  // 64 bits.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string canonicalID(std::string_view id) {
  if (id.empty()) throw base::Error("generate token: missing identifiers");
  auto parsed = base::ParseUUID(id);
  if (!parsed) throw base::Error("generate token: invalid identifiers");
  // Tested on the parsed form, so every spelling of the nil UUID that ParseUUID reads is caught.
  if (*parsed == base::kZeroUUID) throw base::Error("generate token: missing identifiers");
  return std::move(*parsed);
}

}  // namespace

Manager::Manager(std::string_view secret, std::chrono::seconds ttl, Clock clock)
    : secret_(secret), ttl_(ttl), clock_(std::move(clock)) {}

std::string Manager::Generate(std::string_view documentID, std::string_view userID,
                              std::optional<base::Time> dueAt) const {
  const std::string doc = canonicalID(documentID);
  const std::string user = canonicalID(userID);

  const std::int64_t issuedAt = std::chrono::floor<seconds>(clock_()).time_since_epoch().count();
  std::int64_t expiresAt = 0;
  if (ttl_ > seconds::zero()) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    std::int64_t from = issuedAt;
    // Counts from the later of the two moments, so a past due time never shortens the lifetime.
    // Rounding up keeps the fraction: due at 1000.2 with a ttl of 60 expires at 1061, not 1060.
    if (dueAt) from = std::max(from, std::chrono::ceil<seconds>(*dueAt).time_since_epoch().count());
    // Compared before adding, because a signed sum past the limit is undefined; a huge ttl ends at
    // kMax.
    expiresAt = ttl_.count() > kMax - from ? kMax : from + ttl_.count();
  }

  std::string text =
      doc + '|' + user + '|' + std::to_string(issuedAt) + '|' + std::to_string(expiresAt);
  // Signed before the '.' is appended, since parse verifies just the part in front of it.
  const std::string signature = base::HexEncode(computeHMAC(text, secret_));
  text += '.';
  text += signature;
  return Base64URLEncode(text);
}

void Manager::verifySignature(std::string_view payload, std::string_view signatureHex) const {
  const auto given = hexDecode(signatureHex);
  if (!given) throw ErrInvalidToken();
  // Compares decoded bytes, so the letter case of the hex digits does not matter.
  if (!base::ConstantTimeEqual(*given, computeHMAC(payload, secret_))) throw ErrInvalidToken();
}

TokenData Manager::Parse(std::string_view token) const { return parse(token, true); }

TokenData Manager::ParseExpired(std::string_view token) const { return parse(token, false); }

TokenData Manager::parse(std::string_view token, bool checkExpiry) const {
  const auto decoded = Base64URLDecode(token);
  if (!decoded) throw ErrInvalidToken();

  // UUIDs, decimal numbers and hex digits contain neither '.' nor '|', so a generated token splits
  // into exactly two pieces and four fields.
  const std::vector<std::string> pieces = base::Split(*decoded, '.');
  if (pieces.size() != 2) throw ErrInvalidToken();
  verifySignature(pieces[0], pieces[1]);

  const std::vector<std::string> fields = base::Split(pieces[0], '|');
  if (fields.size() != 4) throw ErrInvalidToken();
  auto documentID = base::ParseUUID(fields[0]);
  auto userID = base::ParseUUID(fields[1]);
  if (!documentID || !userID) throw ErrInvalidToken();
  const auto issuedAt = parseInt64(fields[2]);
  const auto expiresAt = parseInt64(fields[3]);
  if (!issuedAt || !expiresAt) throw ErrInvalidToken();

  TokenData data{std::move(*documentID), std::move(*userID), sys_seconds(seconds(*issuedAt)),
                 std::nullopt};
  if (*expiresAt > 0) {
    const sys_seconds expiry{seconds(*expiresAt)};
    // Compared in whole seconds first: an expiry far in the future does not fit the clock's
    // nanosecond range.
    const base::Time now = clock_();
    const auto nowSeconds = std::chrono::floor<seconds>(now);
    // With expiry 1000, a clock at 1000.0 passes; at 1000.5 the whole seconds are equal but the
    // fraction makes it expired.
    if (checkExpiry && (nowSeconds > expiry || (nowSeconds == expiry && now > nowSeconds))) {
      throw ErrExpiredToken();
    }
    data.ExpiresAt = expiry;
  }
  return data;
}

}  // namespace veridy::tokens
