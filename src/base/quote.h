#pragma once
// Double-quoted text with backslash escapes, the "%q" form used in messages and logs:
// printable characters stay as they are, quotes and backslashes are escaped, control
// characters become \n, \t, \xNN and the like, invalid UTF-8 bytes become \xNN.

#include <string>
#include <string_view>

namespace veridy::base {

std::string Quote(std::string_view text);

// True when the code point is printable in the Unicode sense (letters, marks, numbers,
// punctuation, symbols and the ASCII space).
bool IsPrintable(char32_t codePoint);

// Decodes one UTF-8 sequence at text[pos]; returns the code point and its length,
// or U+FFFD with length 1 for an invalid sequence.
struct DecodedRune {
  char32_t rune;
  std::size_t size;
  bool valid;
};
DecodedRune DecodeRune(std::string_view text, std::size_t pos);

void AppendUtf8(std::string& out, char32_t codePoint);

}  // namespace veridy::base
