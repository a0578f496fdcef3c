#pragma once
// Signed, stateless access tokens that admit one recipient to one document.
//
// A token is the base64url encoding (no padding) of
//   <document id>|<user id>|<issued at>|<expires at>.<HMAC-SHA256 of the payload, 64 hex digits>
// with canonical lower-case UUIDs and Unix seconds ("0" for no expiry). With ten-digit times the
// signed text has 160 bytes and the token 214 characters; without expiry 151 bytes and 202.
// Nothing is stored: a token is valid until it expires or the key changes.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/timefmt.h"

namespace veridy::tokens {

// The two outcomes of Parse that callers tell apart; both are TokenError, so callers that treat
// them alike can catch that.
class TokenError : public base::Error {
 public:
  using base::Error::Error;
};

// "invalid token": not a token, forged, altered, signed under another key, or malformed.
class ErrInvalidToken final : public TokenError {
 public:
  ErrInvalidToken() : TokenError("invalid token") {}
};

// "token expired": correctly signed, but its expiry has passed.
class ErrExpiredToken final : public TokenError {
 public:
  ErrExpiredToken() : TokenError("token expired") {}
};

struct TokenData {
  std::string DocumentID;  // canonical lower-case UUID
  std::string UserID;      // canonical lower-case UUID
  std::chrono::sys_seconds IssuedAt;
  std::optional<std::chrono::sys_seconds> ExpiresAt;  // absent: the token never expires
};

class Manager {
 public:
  using Clock = std::function<base::Time()>;

  // Copies the key bytes. A ttl of zero or less issues tokens without expiry. The clock is read
  // once per Generate and Parse; tests inject their own.
  Manager(std::string_view secret, std::chrono::seconds ttl, Clock clock = base::Now);

  // Throws base::Error "generate token: missing identifiers" when either id is empty or the nil
  // UUID, and "generate token: invalid identifiers" when one is not a UUID. Ids may be in any
  // form base::ParseUUID reads; the token carries their canonical form.
  //
  // With `dueAt`, the token lives at least the lifetime past that moment too: a link sent early
  // for a document due weeks later must still open on the due day. Without a lifetime nothing
  // expires anyway.
  std::string Generate(std::string_view documentID, std::string_view userID,
                       std::optional<base::Time> dueAt = std::nullopt) const;

  // Does not trim. Throws ErrInvalidToken or ErrExpiredToken. The signature is checked before
  // any field is read, so an altered token is always ErrInvalidToken, never ErrExpiredToken.
  // A token is still valid at its expiry instant and expired from the next moment on.
  TokenData Parse(std::string_view token) const;
  // The same checks without the expiry: what an expired but authentic link names, so that its
  // holder can ask for a fresh one. Throws ErrInvalidToken only.
  TokenData ParseExpired(std::string_view token) const;

 private:
  TokenData parse(std::string_view token, bool checkExpiry) const;
  void verifySignature(std::string_view payload, std::string_view signatureHex) const;

  std::string secret_;
  std::chrono::seconds ttl_;
  Clock clock_;
};

}  // namespace veridy::tokens
