/*
 * Creates and checks expiring password links tied to an administrator's current password hash.
 * Generate joins id, purpose and expiry, signs them together with the hash and encodes the result.
 * Verify goes the other way: it decodes, splits and parses the text, asks the caller for the
 * account's present hash, recomputes the signature and looks at the clock last. Both use sign with
 * the same key, so any change to the payload or to what is signed must be made on both sides.
 */
#include "tokens/account_links.h"

#include <charconv>
#include <cstdint>
#include <vector>

#include "base/crypto.h"
#include "base/strings.h"
#include "base/uuid.h"
#include "tokens/base64url.h"

namespace veridy::tokens {

namespace {

using std::chrono::seconds;
using std::chrono::sys_seconds;

// A real link is about 180 characters; anything far longer is not worth decoding.
constexpr std::size_t kMaxTokenLength = 512;

// The name becomes part of the signed text and must be one that purposeFrom knows. Anything other
// than kInvite is written as reset, so a new purpose needs a branch in both functions.
std::string_view purposeName(AccountLinkPurpose p) {
  return p == AccountLinkPurpose::kInvite ? "invite" : "reset";
}

std::optional<AccountLinkPurpose> purposeFrom(std::string_view name) {
  if (name == "reset") return AccountLinkPurpose::kReset;
  if (name == "invite") return AccountLinkPurpose::kInvite;
  return std::nullopt;
}

// Accepts a positive number filling the whole text. For 12a parsing stops at the letter, short of
// the end, and the text is refused; overflow is reported through ec.
std::optional<std::int64_t> parseSeconds(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value <= 0)
    return std::nullopt;
  return value;
}

}  // namespace

// The fixed text sets this key apart from others derived from the same secret. Changing it
// invalidates every link already sent.
AccountLinks::AccountLinks(std::string_view secret, Clock clock)
    : key_(base::HmacSha256(secret, "veridy administrator password links")),
      clock_(std::move(clock)) {}

// The line feed marks where the payload ends. A valid payload cannot contain one, so no two pairs
// of payload and hash run together into the same signed text.
std::string AccountLinks::sign(std::string_view payload, std::string_view passwordHash) const {
  std::string signed_(payload);
  signed_ += '\n';
  signed_ += passwordHash;
  return base::HmacSha256(key_, signed_);
}

std::string AccountLinks::Generate(std::string_view adminID, AccountLinkPurpose purpose,
                                   std::string_view passwordHash,
                                   std::chrono::seconds lifetime) const {
  // The parsed form goes into the payload, not the caller's spelling, because Verify refuses an id
  // that is not canonical.
  const std::optional<std::string> id = base::ParseUUID(adminID);
  if (!id) throw base::Error("generate account link: invalid administrator id");
  if (lifetime <= seconds::zero()) throw base::Error("generate account link: no lifetime");
  // The payload holds whole seconds, so the fraction is dropped first: a clock at 1000.7 and a
  // lifetime of 60 give 1060.
  const std::int64_t expires =
      (std::chrono::floor<seconds>(clock_()) + lifetime).time_since_epoch().count();
  std::string payload =
      *id + '|' + std::string(purposeName(purpose)) + '|' + std::to_string(expires);
  const std::string signature = base::HexEncode(sign(payload, passwordHash));
  payload += '.';
  payload += signature;
  return Base64URLEncode(payload);
}

AccountLink AccountLinks::Verify(std::string_view token, const CurrentHash& currentHash) const {
  if (token.empty() || token.size() > kMaxTokenLength) throw ErrInvalidToken();
  const std::optional<std::string> decoded = Base64URLDecode(token);
  if (!decoded) throw ErrInvalidToken();
  const std::size_t dot = decoded->rfind('.');
  if (dot == std::string::npos) throw ErrInvalidToken();
  const std::string_view payload = std::string_view(*decoded).substr(0, dot);
  const std::string_view signatureHex = std::string_view(*decoded).substr(dot + 1);

  const std::vector<std::string> fields = base::Split(payload, '|');
  if (fields.size() != 3) throw ErrInvalidToken();
  std::optional<std::string> id = base::ParseUUID(fields[0]);
  const std::optional<AccountLinkPurpose> purpose = purposeFrom(fields[1]);
  const std::optional<std::int64_t> expires = parseSeconds(fields[2]);
  // Only the canonical form was ever signed.
  if (!id || *id != fields[0] || !purpose || !expires) throw ErrInvalidToken();

  // The hash is the account's now: a link made before any later password change fails here.
  const std::optional<std::string> hash = currentHash(*id);
  // The hash is part of what is signed, so it is fetched before the signature can be checked; up
  // to here the id is known only to be well formed.
  if (!hash) throw ErrInvalidToken();
  if (!base::ConstantTimeEqual(base::HexEncode(sign(payload, *hash)), signatureHex))
    throw ErrInvalidToken();

  const sys_seconds expiry{seconds(*expires)};
  const base::Time now = clock_();
  // A link still works at the exact instant of expiry. With an expiry of 1060, 1060.0 passes,
  // 1060.2 fails by the second test and 1061 by the first.
  if (std::chrono::floor<seconds>(now) > expiry ||
      (std::chrono::floor<seconds>(now) == expiry && now > std::chrono::floor<seconds>(now)))
    throw ErrExpiredToken();
  return AccountLink{std::move(*id), *purpose, expiry};
}

}  // namespace veridy::tokens
