#include "base/crypto.h"

#include <gtest/gtest.h>

#include "base/password.h"

namespace veridy::base {
namespace {

TEST(Crypto, KnownDigests) {
  EXPECT_EQ(HexEncode(Sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231 test case 2.
  EXPECT_EQ(HexEncode(HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(HexEncode("\x01\xab", true), "01AB");
  EXPECT_EQ(RandomHex(32).size(), 64u);
}

TEST(Crypto, ConstantTimeEqual) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("secret", "secret"));
  EXPECT_FALSE(ConstantTimeEqual("secret", "secreT"));
  EXPECT_FALSE(ConstantTimeEqual("secret", "secrets"));
}

TEST(Password, HashesAtCostTenAndVerifies) {
  const std::string hash = HashPassword("correct horse");
  EXPECT_EQ(hash.substr(0, 7), "$2b$10$");
  EXPECT_EQ(hash.size(), 60u);
  EXPECT_TRUE(CheckPassword(hash, "correct horse"));
  EXPECT_FALSE(CheckPassword(hash, "correct hors"));
  EXPECT_NE(HashPassword("correct horse"), hash);  // fresh salt each time
}

TEST(Password, AcceptsOtherBcryptPrefixesAndRejectsJunk) {
  // The same hash under the $2a$ and $2y$ prefixes, as other tools write them.
  const std::string hash = HashPassword("pw");
  for (const char* prefix : {"$2a$", "$2y$"}) {
    EXPECT_TRUE(CheckPassword(prefix + hash.substr(4), "pw")) << prefix;
  }
  for (const char* bad : {"", "plain", "$1$abc$def", "$2b$10$short", "*0"}) {
    EXPECT_FALSE(CheckPassword(bad, "pw")) << bad;
  }
}

TEST(Password, RefusesWhatBcryptWouldTruncate) {
  const std::string max(72, 'a');
  EXPECT_NO_THROW(HashPassword(max));
  EXPECT_THROW(HashPassword(max + "b"), std::exception);
  // A hash of the first 72 bytes must not accept a longer password.
  EXPECT_FALSE(CheckPassword(HashPassword(max), max + "b"));
}

}  // namespace
}  // namespace veridy::base
