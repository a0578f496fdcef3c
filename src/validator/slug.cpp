/*
 * Judges slugs and makes them from free text. ValidateSlug only reports, SanitizeSlug rewrites,
 * and SlugFromTitle shortens what SanitizeSlug returns. The alphabets differ: the check admits
 * lower-case letters and decimal digits of any script, the rewriting keeps ASCII alone.
 */
#include <unicode/uchar.h>

#include <string>
#include <string_view>

#include "base/quote.h"
#include "base/strings.h"
#include "validator/validator.h"

namespace veridy::validator {

Result ValidateSlug(std::string_view slug) {
  const std::string_view text = base::TrimSpace(slug);
  if (text.empty()) return ErrInvalidSlug;
  // Counts bytes, not characters: 65 two-byte letters make 130 and are too long.
  if (text.size() > kMaxSlugBytes) return ErrTooLong;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto r = base::DecodeRune(text, pos);
    if (!r.valid) return ErrContainsInvalidChars;
    if (r.rune != '-' && r.rune != '_') {
      const auto type = u_charType(static_cast<UChar32>(r.rune));
      if (type != U_LOWERCASE_LETTER && type != U_DECIMAL_DIGIT_NUMBER) {
        return ErrContainsInvalidChars;
      }
    }
    pos += r.size;
  }
  return {};
}

std::string SanitizeSlug(std::string_view input) {
  const std::string lowered = base::ToLower(input);
  std::string text(base::TrimSpace(lowered));
  for (char& c : text) {
    if (c == ' ') c = '-';
  }
  std::string collapsed;
  collapsed.reserve(text.size());
  for (const char c : text) {
    if (c == '-' && !collapsed.empty() && collapsed.back() == '-') continue;
    collapsed += c;
  }
  const std::size_t first = collapsed.find_first_not_of('-');
  const std::size_t last = collapsed.find_last_not_of('-');
  // Text without anything but '-' leaves both positions at npos, and substr(npos) would throw,
  // hence the empty view.
  const std::string_view trimmed =
      first == std::string::npos ? std::string_view()
                                 : std::string_view(collapsed).substr(first, last - first + 1);
  // Bytewise is safe: every byte of a multi-byte UTF-8 sequence is >= 0x80 and is dropped.
  std::string slug;
  slug.reserve(trimmed.size());
  for (const char c : trimmed) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') slug += c;
  }
  return slug;
}

std::string SlugFromTitle(std::string_view title) {
  std::string slug = SanitizeSlug(title);
  if (slug.size() <= kMaxSlugBytes) return slug;
  // The search starts at index 128, one past the last byte that fits, so a word ending exactly at
  // the limit is kept whole.
  const std::size_t lastBreak = slug.rfind('-', kMaxSlugBytes);
  std::string_view words =
      std::string_view(slug).substr(0, lastBreak == std::string::npos ? 0 : lastBreak);
  while (words.ends_with('-')) words.remove_suffix(1);
  // Empty when no '-' was found or only hyphens precede it. The hard cut cannot split a character,
  // as the slug is ASCII.
  return words.empty() ? slug.substr(0, kMaxSlugBytes) : std::string(words);
}

}  // namespace veridy::validator
