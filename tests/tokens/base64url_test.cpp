#include "tokens/base64url.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace veridy::tokens {
namespace {

TEST(Base64URL, EncodesRfc4648VectorsWithoutPaddingAndDecodesThemBack) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "-_8"},  // the two characters that differ from standard base64
      {std::string("\0\0\0", 3), "AAAA"},
  };
  for (const auto& [bytes, text] : vectors) {
    EXPECT_EQ(Base64URLEncode(bytes), text);
    EXPECT_EQ(Base64URLDecode(text), bytes) << text;
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(Base64URLDecode(Base64URLEncode(all)), all);
}

TEST(Base64URL, RefusesAllButTheCanonicalEncoding) {
  for (const std::string& text : std::initializer_list<std::string>{
           "Zg==",
           "Zm8=",
           "Zm9v=",  // padding
           "Z",
           "Zm9vY",  // a lone character in the last group
           "Zh",
           "Zm9",  // unused low bits set ("f" is "Zg", "fo" is "Zm8")
           "+/8",
           "Zm9v Yg",
           "Zm9v\nYg",
           "Zm9v.Yg",
           "Zm9vYg\xc3\xa9",
       }) {
    EXPECT_FALSE(Base64URLDecode(text).has_value()) << '[' << text << ']';
  }
}

}  // namespace
}  // namespace veridy::tokens
