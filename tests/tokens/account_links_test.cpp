/*
 * Checks that an account link verifies for the account, purpose and password hash it was made
 * with, and only until its expiry. Each call to links() builds a new AccountLinks, so a token
 * passes between objects that have just the secret and the clock in common. Tests steer the
 * outcome through two fixture fields: now_, which the clock reads, and hash_, which Verify
 * consults through the callback from hashes().
 */
#include "tokens/account_links.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "tokens/base64url.h"

namespace veridy::tokens {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

constexpr std::string_view kAdmin = "0f8fad5b-d9cb-469f-a165-70867728950e";
const base::Time kNow{std::chrono::sys_seconds(seconds(1767225600))};

class AccountLinksTest : public ::testing::Test {
 protected:
  AccountLinks links(std::string_view secret = "cookie-secret") {
    return AccountLinks(secret, [this] { return now_; });
  }
  // Looks the id up when the callback runs, so edits to hash_ after Generate take effect; an
  // unknown id yields nullopt, which stands for a deleted account.
  AccountLinks::CurrentHash hashes() {
    return [this](const std::string& id) -> std::optional<std::string> {
      const auto it = hash_.find(id);
      if (it == hash_.end()) return std::nullopt;
      return it->second;
    };
  }

  base::Time now_ = kNow;
  // Starts as the same hash the tests hand to Generate, so a fresh link verifies until a test
  // changes it.
  std::map<std::string, std::string> hash_ = {{std::string(kAdmin), "$2b$10$first"}};
};

TEST_F(AccountLinksTest, ALinkNamesItsAccountAndPurposeUntilItExpires) {
  const std::string token =
      links().Generate(kAdmin, AccountLinkPurpose::kInvite, "$2b$10$first", hours(1));
  const AccountLink link = links().Verify(token, hashes());
  EXPECT_EQ(link.AdminID, kAdmin);
  EXPECT_EQ(link.Purpose, AccountLinkPurpose::kInvite);
  EXPECT_EQ(link.ExpiresAt, std::chrono::floor<seconds>(kNow) + hours(1));

  now_ = kNow + hours(1);  // still valid at its expiry instant
  EXPECT_NO_THROW(links().Verify(token, hashes()));
  now_ = kNow + hours(1) + std::chrono::milliseconds(1);
  EXPECT_THROW(links().Verify(token, hashes()), ErrExpiredToken);
}

TEST_F(AccountLinksTest, AnyLaterPasswordVoidsTheLink) {
  const std::string token =
      links().Generate(kAdmin, AccountLinkPurpose::kReset, "$2b$10$first", hours(1));
  hash_[std::string(kAdmin)] = "$2b$10$second";
  EXPECT_THROW(links().Verify(token, hashes()), ErrInvalidToken);
  // Even an expired link is only "invalid" once the password changed: nothing about its age is
  // told before the signature holds.
  now_ = kNow + hours(5);
  EXPECT_THROW(links().Verify(token, hashes()), ErrInvalidToken);
  hash_.clear();  // the account is gone
  // Back before the expiry, so age cannot be the cause of the refusal.
  now_ = kNow;
  EXPECT_THROW(links().Verify(token, hashes()), ErrInvalidToken);
}

TEST_F(AccountLinksTest, ForgedAlteredAndForeignTokensAreInvalid) {
  const std::string token =
      links().Generate(kAdmin, AccountLinkPurpose::kReset, "$2b$10$first", hours(1));
  std::string decoded = *Base64URLDecode(token);
  std::string longer = decoded;
  // The seven characters are the word reset with both separators; the old signature stays behind
  // the changed purpose.
  longer.replace(decoded.find("|reset|"), 7, "|invite|");
  const std::string other =
      links("another-secret")
          .Generate(kAdmin, AccountLinkPurpose::kReset, "$2b$10$first", hours(1));
  // The 600 A's are well-formed base64url for 450 zero bytes, so the alphabet alone does not rule
  // them out.
  const std::string cases[] = {
      "",
      "not a token",
      Base64URLEncode(longer),                                 // purpose changed
      Base64URLEncode(decoded.substr(0, decoded.rfind('.'))),  // no signature
      other,                                                   // another installation's key
      token + "A",
      std::string(600, 'A'),
  };
  for (const std::string& t : cases) {
    EXPECT_THROW(links().Verify(t, hashes()), ErrInvalidToken) << t;
  }
  EXPECT_THROW(links().Generate("not-a-uuid", AccountLinkPurpose::kReset, "h", hours(1)),
               base::Error);
}

}  // namespace
}  // namespace veridy::tokens
