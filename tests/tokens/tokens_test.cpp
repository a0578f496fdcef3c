/*
 * Pins down the text that Manager::Generate writes and what Manager::Parse accepts. A token is the
 * base64url form of document id, user id, issue and expiry seconds joined by '|', then a dot and
 * the HMAC-SHA256 of that payload in hex. The tests move the fixture clock to reach expiry, and
 * sign payloads by hand to reach checks that sit behind the signature. Parse has two failures that
 * must stay apart: expired for an intact token past its time, invalid for a malformed or wrongly
 * signed one.
 */
#include "tokens/tokens.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "base/crypto.h"
#include "base/uuid.h"
#include "tokens/base64url.h"

namespace veridy::tokens {
namespace {

using std::chrono::hours;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::sys_seconds;

constexpr std::string_view kDoc = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";
constexpr std::string_view kUser = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::string_view kSecret = "cookie-secret-text";

// 2026-01-01T00:00:00Z: ten-digit Unix seconds, as every token until 2286 has.
const sys_seconds kIssued{seconds(1767225600)};

class TokensTest : public ::testing::Test {
 protected:
  // The clock reads `now_`, which a test moves.
  Manager manager(seconds ttl = hours(168), std::string_view secret = kSecret) {
    // The lambda reads now_ when called, so moving the clock also affects managers already built;
    // none may outlive the fixture.
    return Manager(secret, ttl, [this] { return now_; });
  }

  // A text signed the way Generate signs, for payloads Generate would never produce.
  static std::string sign(std::string_view payload, std::string_view secret = kSecret,
                          bool upperHex = false) {
    return Base64URLEncode(std::string(payload) + '.' +
                           base::HexEncode(base::HmacSha256(secret, payload), upperHex));
  }

  static std::string decode(std::string_view token) { return Base64URLDecode(token).value(); }

  // Three quarters into a second, so a token that shows 1767225600 proves the issue time is
  // rounded down.
  base::Time now_ = kIssued + std::chrono::milliseconds(750);
};

TEST_F(TokensTest, GeneratesTheDocumentedLayout) {
  const std::string token = manager().Generate(kDoc, kUser);
  // 168 hours are 604800 seconds, and 1767225600 + 604800 = 1767830400.
  const std::string payload =
      std::string(kDoc) + '|' + std::string(kUser) + "|1767225600|1767830400";
  EXPECT_EQ(decode(token), payload + '.' + base::HexEncode(base::HmacSha256(kSecret, payload)));
  // Two ids of 36, two times of 10 and three separators make 95 bytes; a dot and 64 hex digits
  // bring that to 160. Unpadded base64url turns the first 159 into 212 characters and the last one
  // into 2, hence 214.
  EXPECT_EQ(payload.size(), 95u);
  EXPECT_EQ(decode(token).size(), 160u);
  EXPECT_EQ(token.size(), 214u);
  EXPECT_EQ(
      token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);

  // A zero lifetime is written as expiry 0: the payload shrinks to 86 bytes, the whole text to 151
  // and the token to 202 characters. A negative lifetime gives the same token.
  const std::string forever = manager(seconds(0)).Generate(kDoc, kUser);
  EXPECT_EQ(decode(forever).substr(0, 86),
            std::string(kDoc) + '|' + std::string(kUser) + "|1767225600|0");
  EXPECT_EQ(forever.size(), 202u);
  EXPECT_EQ(manager(hours(-5)).Generate(kDoc, kUser), forever);
}

TEST_F(TokensTest, RoundTripsManyRandomIds) {
  const Manager m = manager(hours(12));
  for (int i = 0; i < 300; ++i) {
    const std::string doc = base::NewUUID();
    const std::string user = base::NewUUID();
    // The odd step gives each round another fraction of a second, which neither parsed time may
    // carry.
    now_ += seconds(37) + nanoseconds(123456789);
    const std::string token = m.Generate(doc, user);
    ASSERT_EQ(token.size(), 214u);
    const TokenData data = m.Parse(token);
    EXPECT_EQ(data.DocumentID, doc);
    EXPECT_EQ(data.UserID, user);
    EXPECT_EQ(data.IssuedAt, std::chrono::floor<seconds>(now_));
    EXPECT_EQ(data.ExpiresAt, std::chrono::floor<seconds>(now_) + hours(12));
  }
}

TEST_F(TokensTest, CarriesCanonicalIdsWhateverFormTheyCameIn) {
  const Manager m = manager();
  const TokenData data = m.Parse(
      m.Generate("{6BA7B810-9DAD-41D1-80B4-00C04FD430C8}", "0f8fad5bd9cb469fa16570867728950e"));
  EXPECT_EQ(data.DocumentID, kDoc);
  EXPECT_EQ(data.UserID, kUser);
}

TEST_F(TokensTest, ExpiresJustAfterItsExpiryInstant) {
  const Manager m = manager(hours(1));
  const std::string token = m.Generate(kDoc, kUser);
  const auto expiry = kIssued + hours(1);

  // The expiry instant itself still counts as valid; one nanosecond later does not. Expiry is
  // counted from the rounded-down issue time, so the 750 ms at issue add nothing.
  now_ = expiry;
  EXPECT_EQ(m.Parse(token).ExpiresAt, expiry);
  now_ = expiry + nanoseconds(1);
  EXPECT_THROW(m.Parse(token), ErrExpiredToken);
  now_ = expiry + hours(24 * 365);
  EXPECT_THROW(m.Parse(token), ErrExpiredToken);

  // The lifetime travels inside the token: a manager with another ttl but the same key agrees.
  now_ = expiry + seconds(1);
  EXPECT_THROW(manager(hours(1000)).Parse(token), ErrExpiredToken);
  now_ = expiry - seconds(1);
  EXPECT_NO_THROW(manager(seconds(0)).Parse(token));
}

// A link sent weeks before the due date still opens on the due day and for the lifetime after
// it; a due date already past, or none, leaves the plain lifetime.
TEST_F(TokensTest, LivesTheLifetimePastTheDueDate) {
  const Manager m = manager(hours(168));
  // The 400 ms show the rounding: due date plus lifetime falls inside a second, and the expiry
  // moves up to the next whole one, so the link does not end early.
  const auto due = kIssued + hours(24 * 30) + std::chrono::milliseconds(400);
  const std::string token = m.Generate(kDoc, kUser, due);
  EXPECT_EQ(m.Parse(token).ExpiresAt, kIssued + hours(24 * 30) + seconds(1) + hours(168));
  now_ = due + hours(168);
  EXPECT_NO_THROW(m.Parse(token));
  now_ = due + hours(168) + seconds(2);
  EXPECT_THROW(m.Parse(token), ErrExpiredToken);

  // A due date 48 hours back plus the lifetime would end the link after 120 hours; the later end,
  // 168 hours from issue, applies instead.
  for (const std::optional<base::Time> past : {std::optional<base::Time>(kIssued - hours(48)),
                                              std::optional<base::Time>()}) {
    // Puts the clock back, because the checks above left it weeks ahead and Generate takes the
    // issue time from it.
    now_ = kIssued;
    EXPECT_EQ(m.Parse(m.Generate(kDoc, kUser, past)).ExpiresAt, kIssued + hours(168));
  }
  // No lifetime: still no expiry, due date or not.
  EXPECT_FALSE(manager(seconds(0)).Parse(manager(seconds(0)).Generate(kDoc, kUser, due)).ExpiresAt);
}

TEST_F(TokensTest, WithoutExpiryNeverExpires) {
  const std::string token = manager(seconds(0)).Generate(kDoc, kUser);
  now_ = kIssued + hours(24 * 365 * 200);
  EXPECT_FALSE(manager().Parse(token).ExpiresAt.has_value());

  // Parse reads a negative expiry as none, just like 0; checked at -1 and at the lowest 64-bit
  // value.
  const std::string prefix = std::string(kDoc) + '|' + std::string(kUser) + "|1767225600|";
  EXPECT_FALSE(manager().Parse(sign(prefix + "-1")).ExpiresAt.has_value());
  EXPECT_FALSE(manager().Parse(sign(prefix + "-9223372036854775808")).ExpiresAt.has_value());
  // An expiry beyond the clock's nanosecond range is compared without overflow.
  EXPECT_EQ(manager().Parse(sign(prefix + "9223372036854775807")).ExpiresAt,
            sys_seconds(seconds(9223372036854775807)));
}

TEST_F(TokensTest, AcceptsSignatureDigitsInEitherCase) {
  const std::string payload = std::string(kDoc) + '|' + std::string(kUser) + "|1767225600|0";
  EXPECT_EQ(manager().Parse(sign(payload, kSecret, true)).DocumentID, kDoc);

  std::string mixed = decode(sign(payload));
  // Starts one past the dot and raises every second signature digit, so one signature can hold
  // both cases; decimal digits stay as they are.
  for (std::size_t i = payload.size() + 1; i < mixed.size(); i += 2) {
    mixed[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(mixed[i])));
  }
  EXPECT_EQ(manager().Parse(Base64URLEncode(mixed)).UserID, kUser);
}

TEST_F(TokensTest, AnyChangedCharacterIsInvalidNeverExpired) {
  const Manager m = manager(hours(1));
  const std::string token = m.Generate(kDoc, kUser);
  now_ += hours(2);  // expired, so a check that ran in the wrong order would say so
  ASSERT_THROW(m.Parse(token), ErrExpiredToken);
  for (std::size_t i = 0; i < token.size(); ++i) {
    std::string altered = token;
    // Swaps in B where the character is already A, so each position really changes. The last
    // character carries only two data bits: A turned into B there sets an unused bit, which the
    // decoder refuses as non-canonical.
    altered[i] = token[i] == 'A' ? 'B' : 'A';
    EXPECT_THROW(m.Parse(altered), ErrInvalidToken) << "position " << i;
  }
}

TEST_F(TokensTest, RefusesTokensSignedOrCheckedUnderAnotherKey) {
  const std::string token = manager().Generate(kDoc, kUser);
  EXPECT_THROW(manager(hours(168), "another-secret").Parse(token), ErrInvalidToken);
  EXPECT_THROW(manager(hours(168), "").Parse(token), ErrInvalidToken);

  // Re-signing an altered payload needs the key.
  const std::string payload = std::string(kDoc) + '|' + std::string(kUser) + "|1767225600|0";
  EXPECT_THROW(manager().Parse(sign(payload, "guessed-secret")), ErrInvalidToken);
}

TEST_F(TokensTest, KeepsItsOwnCopyOfTheKey) {
  std::string secret(kSecret);
  const Manager m = manager(hours(1), secret);
  // The length stays the same, so the overwrite lands in the old buffer: a manager that kept only
  // a view would now sign with x's, and the check under kSecret would fail.
  secret.assign(secret.size(), 'x');
  EXPECT_NO_THROW(manager(hours(1), kSecret).Parse(m.Generate(kDoc, kUser)));
}

TEST_F(TokensTest, RefusesMalformedTokens) {
  const Manager m = manager();
  const std::string token = m.Generate(kDoc, kUser);
  const std::string text = decode(token);
  // The payload holds only ids, digits and separators, so the first dot is the one before the
  // signature.
  const std::string payload = text.substr(0, text.find('.'));
  const std::string signature = text.substr(text.find('.') + 1);
  const std::string ids = std::string(kDoc) + '|' + std::string(kUser) + '|';

  // The first group damages a valid token or its signature. The second is signed with the right
  // key, so the refusal has to come from the format checks. The out-of-range numbers lie one past
  // the 64-bit limits; the limits themselves are accepted as an expiry in
  // WithoutExpiryNeverExpires.
  const std::pair<std::string, std::string> cases[] = {
      {"empty", ""},
      {"one padding character", token + "="},
      {"two padding characters", token + "=="},
      {"truncated by one", token.substr(0, token.size() - 1)},
      {"truncated by three", token.substr(0, token.size() - 3)},
      {"truncated to half", token.substr(0, token.size() / 2)},
      {"extended", token + "A"},
      {"surrounding space", " " + token + " "},
      {"line break inside", token.substr(0, 100) + "\n" + token.substr(100)},
      {"standard alphabet", Base64URLEncode("\xfb\xff") + token},
      {"percent-encoded", token.substr(0, 10) + "%41" + token.substr(10)},
      {"no signature", Base64URLEncode(payload)},
      {"empty signature", Base64URLEncode(payload + ".")},
      {"signature only", Base64URLEncode("." + signature)},
      {"three pieces", Base64URLEncode(payload + "." + signature + "." + signature)},
      {"signature 63 digits", Base64URLEncode(payload + "." + signature.substr(1))},
      {"signature 62 digits", Base64URLEncode(payload + "." + signature.substr(2))},
      {"signature 66 digits", Base64URLEncode(payload + "." + signature + "00")},
      {"signature not hex", Base64URLEncode(payload + "." + signature.substr(0, 63) + "g")},
      {"signature with space", Base64URLEncode(payload + "." + signature.substr(0, 62) + " a")},
      // Correctly signed, but not the format.
      {"signed three pieces", sign(payload + "." + signature)},
      {"three fields", sign(std::string(kDoc) + '|' + std::string(kUser) + "|1767225600")},
      {"five fields", sign(ids + "1767225600|0|0")},
      {"trailing separator", sign(ids + "1767225600|0|")},
      {"document id not a UUID", sign("not-a-uuid|" + std::string(kUser) + "|1767225600|0")},
      {"user id not a UUID", sign(std::string(kDoc) + "||1767225600|0")},
      {"issued at not a number", sign(ids + "yesterday|0")},
      {"issued at empty", sign(ids + "|0")},
      {"expires at empty", sign(ids + "1767225600|")},
      {"expires at with space", sign(ids + "1767225600| 0")},
      {"expires at hexadecimal", sign(ids + "1767225600|0x10")},
      {"expires at fraction", sign(ids + "1767225600|1.5")},
      {"expires at out of range", sign(ids + "1767225600|9223372036854775808")},
      {"issued at out of range", sign(ids + "-9223372036854775809|0")},
  };
  for (const auto& [name, bad] : cases) {
    EXPECT_THROW(m.Parse(bad), ErrInvalidToken) << name;
  }
}

TEST_F(TokensTest, GenerateRefusesMissingOrInvalidIds) {
  const Manager m = manager();
  // An all-zero id counts as missing, like an empty one. The last row writes it without hyphens,
  // so comparing the raw text with kZeroUUID would not catch it.
  const std::pair<std::string_view, std::string_view> missing[] = {
      {base::kZeroUUID, kUser},
      {kDoc, base::kZeroUUID},
      {"", kUser},
      {kDoc, ""},
      {"00000000000000000000000000000000", kUser}};
  for (const auto& [doc, user] : missing) {
    // Caught by hand because the message matters too; EXPECT_THROW checks only the type.
    try {
      (void)m.Generate(doc, user);
      ADD_FAILURE() << "no error for [" << doc << "] [" << user << "]";
    } catch (const base::Error& e) {
      EXPECT_STREQ(e.what(), "generate token: missing identifiers");
    }
  }
  EXPECT_THROW((void)m.Generate("not-a-uuid", kUser), base::Error);
  EXPECT_THROW((void)m.Generate(kDoc, "6ba7b810-9dad-41d1-80b4"), base::Error);
}

TEST(TokenErrors, AreDistinctTypesWithTheirTexts) {
  EXPECT_STREQ(ErrInvalidToken().what(), "invalid token");
  EXPECT_STREQ(ErrExpiredToken().what(), "token expired");
  // Seen through the shared base, an expired error must not pass for an invalid one, or a handler
  // could not tell them apart. Binding to a const reference keeps the temporary alive for the
  // cast.
  const TokenError& expired = ErrExpiredToken();
  EXPECT_EQ(dynamic_cast<const ErrInvalidToken*>(&expired), nullptr);
}

}  // namespace
}  // namespace veridy::tokens
