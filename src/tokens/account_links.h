#pragma once
// Signed links that let an administrator choose a password: one asked for on the sign-in page
// ("Forgot password?"), and the invitation sent when an account is added.
//
// A token is the base64url encoding (no padding) of
//   <admin id>|<purpose>|<expires at>.<HMAC-SHA256, 64 hex digits>
// where the HMAC covers the payload and the administrator's password hash as it was when the
// link was made. Nothing is stored: choosing a password through the link (or in any other way)
// gives the account a new hash, which voids every link made before, the used one included. The
// key is derived from the installation's cookie secret under a name of its own, so a recipient's
// document token can never pass for one of these, nor the other way round.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/timefmt.h"
#include "tokens/tokens.h"

namespace veridy::tokens {

enum class AccountLinkPurpose {
  kReset,   // "reset": asked for on the sign-in page
  kInvite,  // "invite": sent when an administrator adds the account
};

struct AccountLink {
  std::string AdminID;  // canonical lower-case UUID
  AccountLinkPurpose Purpose = AccountLinkPurpose::kReset;
  std::chrono::sys_seconds ExpiresAt{};
};

class AccountLinks {
 public:
  using Clock = std::function<base::Time()>;
  // The password hash an account has now; none when the account is gone.
  using CurrentHash = std::function<std::optional<std::string>(const std::string& adminID)>;

  // The key is derived from `secret`; the clock is read once per Generate and Verify.
  explicit AccountLinks(std::string_view secret, Clock clock = base::Now);

  // Throws base::Error when the id is not a UUID or the lifetime is not positive.
  std::string Generate(std::string_view adminID, AccountLinkPurpose purpose,
                       std::string_view passwordHash, std::chrono::seconds lifetime) const;

  // Does not trim. Throws ErrInvalidToken (not a link, altered, another key, an account that is
  // gone, or one whose password changed since) or ErrExpiredToken (authentic and still unused,
  // but too old). The signature is checked before the expiry.
  AccountLink Verify(std::string_view token, const CurrentHash& currentHash) const;

 private:
  std::string sign(std::string_view payload, std::string_view passwordHash) const;

  std::string key_;
  Clock clock_;
};

}  // namespace veridy::tokens
