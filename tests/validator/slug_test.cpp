#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include "validator/validator.h"

namespace veridy::validator {
namespace {

std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

struct SlugCase {
  std::string text;
  const ValidationError* want;  // null: passes
};

TEST(ValidateSlug, ChecksEmptinessThenLengthThenCharacters) {
  const std::string max(kMaxSlugBytes, 'a');
  const SlugCase cases[] = {
      {"employee-handbook_2024", nullptr},
      {"  employee-handbook  ", nullptr},
      {max, nullptr},
      {" " + max + " ", nullptr},  // the limit applies after trimming
      {"café-ünïcode", nullptr},   // Ll beyond ASCII
      {"straße", nullptr},
      {"отчет-2024", nullptr},
      {"٣٤٥", nullptr},  // Nd beyond ASCII (Arabic-Indic digits)
      {"-", nullptr},
      {"", &ErrInvalidSlug},
      {"   ", &ErrInvalidSlug},
      {"\t\u00a0\u3000", &ErrInvalidSlug},
      {max + "a", &ErrTooLong},
      {repeat("é", 64), nullptr},      // 128 bytes in 64 characters
      {repeat("é", 65), &ErrTooLong},  // the limit counts bytes, not characters
      {std::string(43, 'a') + std::string(43, '!') + std::string(43, 'B'), &ErrTooLong},
      {"Upper", &ErrContainsInvalidChars},
      {"with space", &ErrContainsInvalidChars},
      {"dot.ted", &ErrContainsInvalidChars},
      {"slash/path", &ErrContainsInvalidChars},
      {"ÄRGER", &ErrContainsInvalidChars},          // Lu beyond ASCII
      {"日本", &ErrContainsInvalidChars},           // Lo is not Ll
      {"½", &ErrContainsInvalidChars},              // No is not Nd
      {"a\xff", &ErrContainsInvalidChars},          // invalid UTF-8
      {"a\xc3", &ErrContainsInvalidChars},          // truncated sequence
      {"a\xed\xa0\x80", &ErrContainsInvalidChars},  // encoded surrogate
  };
  for (const auto& c : cases) {
    const Result got = ValidateSlug(c.text);
    if (c.want == nullptr) {
      EXPECT_TRUE(got.ok()) << '[' << c.text << "] " << got;
    } else {
      EXPECT_EQ(got, *c.want) << '[' << c.text << ']';
    }
  }
}

TEST(SanitizeSlug, FollowsTheStepsInOrder) {
  const std::pair<std::string, std::string> cases[] = {
      {"  Employee Handbook 2024 ", "employee-handbook-2024"},
      {"Safety \u2014 Rules", "safety--rules"},  // the dash dropped last leaves "--"
      {"Café Menu", "caf-menu"},
      {"---", ""},
      {"A  B", "a-b"},
      {"a_b", "a_b"},
      {"a\tb", "ab"},  // only U+0020 becomes '-'
      {"My Slug!", "my-slug"},
      {"Employee Handbook", "employee-handbook"},
      {"  - Lead and trail -  ", "lead-and-trail"},
      {"a - - b", "a-b"},
      {"! a", "-a"},                  // '!' dropped after the end trim
      {"ÄRGER", "rger"},              // lower-cased to "ärger", then ä dropped
      {"\u0130stanbul", "istanbul"},  // İ lower-cases to i + combining dot
      {"Отчёт", ""},
      {"", ""},
      {"\xff\xfe", ""},
  };
  for (const auto& [input, want] : cases) {
    EXPECT_EQ(SanitizeSlug(input), want) << '[' << input << ']';
  }
  const std::string longName(300, 'x');
  EXPECT_EQ(SanitizeSlug(longName), longName);  // length is ValidateSlug's business
  EXPECT_EQ(ValidateSlug(SanitizeSlug(longName)), ErrTooLong);
}

TEST(SlugFromTitle, CutsALongTitleAfterTheLastWholeWordThatFits) {
  const std::string word9 = "abcdefgh-";  // 8 letters and the break after them
  std::string title;
  for (int i = 0; i < 20; ++i) title += "Abcdefgh ";  // 180 bytes as a slug
  const struct {
    std::string title, want;
  } cases[] = {
      {"Employee Handbook", "employee-handbook"},
      // 14 whole words take 125 bytes; the 15th would end at byte 134.
      {title,
       [&] {
         std::string s;
         for (int i = 0; i < 14; ++i) s += word9;
         return s.substr(0, s.size() - 1);
       }()},
      // A break exactly at the limit keeps all 128 bytes before it.
      {std::string(128, 'a') + " tail", std::string(128, 'a')},
      // One word longer than the limit: cut at the limit.
      {std::string(200, 'b'), std::string(128, 'b')},
      {std::string(5, 'c') + " " + std::string(200, 'd'), std::string(5, 'c')},
  };
  for (const auto& c : cases) {
    const std::string slug = SlugFromTitle(c.title);
    EXPECT_EQ(slug, c.want) << c.title;
    EXPECT_TRUE(ValidateSlug(slug).ok()) << slug;
  }
}

}  // namespace
}  // namespace veridy::validator
