#include "base/quote.h"

#include <gtest/gtest.h>

namespace veridy::base {
namespace {

TEST(Quote, EscapesLikeTheQFormat) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"line\nbreak\ttab\r", R"("line\nbreak\ttab\r")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xc3\xa9 \xe2\x9c\x93", "\"caf\xc3\xa9 \xe2\x9c\x93\""},  // printable Unicode stays
      {"\xc2\xa0", R"("\u00a0")"},                                    // no-break space is escaped
      {"\xe2\x80\xae", R"("\u202e")"},                                // bidi override is escaped
      {"bad\xff", R"("bad\xff")"},                                    // invalid UTF-8 byte
      {"\xc3", R"("\xc3")"},                                          // truncated sequence
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace veridy::base
