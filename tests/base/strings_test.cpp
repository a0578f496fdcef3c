/*
 * Checks trimming and lower-casing on UTF-8 text, where a character may span several bytes, beside
 * ASCII-only variants.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

namespace veridy::base {
namespace {

TEST(Strings, TrimSpaceIsUnicodeAware) {
  EXPECT_EQ(TrimSpace("  a b \t\n"), "a b");
  EXPECT_EQ(TrimSpace("\xc2\xa0" "x\xe3\x80\x80"), "x");  // no-break and ideographic spaces
  EXPECT_EQ(TrimSpace(" \t "), "");
  EXPECT_EQ(TrimSpace("\xe2\x9c\x93"), "\xe2\x9c\x93");
}

TEST(Strings, LowerCasing) {
  // Ï is the bytes C3 8F and becomes ï, C3 AF.
  EXPECT_EQ(ToLower("Ma\xc3\x8fS \xc3\x84RGER"), "ma\xc3\xafs \xc3\xa4rger");
  EXPECT_EQ(AsciiLower("HTTPS://X"), "https://x");
  EXPECT_TRUE(AsciiStartsWithFold("HTTPS://x", "https://"));
}

}  // namespace
}  // namespace veridy::base
