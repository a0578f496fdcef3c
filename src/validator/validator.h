#pragma once
// Checks for what administrators type into the back office: e-mail addresses, http(s) URLs,
// link-document targets and document slugs, plus the function that turns free text into a slug.
//
// Every check trims Unicode white space from both ends first, never changes its argument and
// returns either success or one of the five error values below. The values are compared by
// identity (each is one constant object); their texts are for logs only, callers show their
// own messages.

#include <iosfwd>
#include <string>
#include <string_view>

namespace veridy::validator {

// Non-copyable, so each value below is the one object of its kind and identity is equality.
class ValidationError {
 public:
  constexpr explicit ValidationError(std::string_view message) noexcept : message_(message) {}
  ValidationError(const ValidationError&) = delete;
  ValidationError& operator=(const ValidationError&) = delete;

  constexpr std::string_view message() const noexcept { return message_; }

  friend constexpr bool operator==(const ValidationError& a, const ValidationError& b) noexcept {
    return &a == &b;
  }

 private:
  std::string_view message_;
};

// The system's own names for these values, kept over the kConstant spelling.
inline constexpr ValidationError ErrInvalidEmail{"invalid email address"};
inline constexpr ValidationError ErrInvalidURL{"invalid URL"};
inline constexpr ValidationError ErrInvalidSlug{"invalid slug"};
inline constexpr ValidationError ErrTooLong{"input too long"};
inline constexpr ValidationError ErrContainsInvalidChars{"input contains invalid characters"};

// The outcome of one check: success, or a reference to one of the error values.
class [[nodiscard]] Result {
 public:
  constexpr Result() noexcept = default;
  constexpr Result(const ValidationError& error) noexcept : error_(&error) {}  // NOLINT: implicit

  constexpr bool ok() const noexcept { return error_ == nullptr; }
  constexpr explicit operator bool() const noexcept { return ok(); }
  // Null on success.
  constexpr const ValidationError* error() const noexcept { return error_; }

  friend constexpr bool operator==(const Result& r, const ValidationError& e) noexcept {
    return r.error_ == &e;
  }
  friend constexpr bool operator==(const Result& a, const Result& b) noexcept {
    return a.error_ == b.error_;
  }

 private:
  const ValidationError* error_ = nullptr;
};

// "ok" or the error's text; for test failure output and logs.
std::ostream& operator<<(std::ostream& out, const Result& result);

// Empty (after trimming) passes: the address is optional for some callers, and those for which it
// is mandatory test emptiness themselves. Otherwise the text must be exactly one RFC 5322 mailbox:
// a bare local-part@domain or a display name with the address in angle brackets, with comments, quoted
// strings and the obsolete forms the grammar accepts (dots in display names, CFWS around dots).
// UTF-8 beyond ASCII is accepted as RFC 6532 allows; control characters (CR, LF and tab
// included), invalid UTF-8 and a second address or anything else after the address are not.
// The domain needs no dot. Errors: ErrInvalidEmail.
Result ValidateEmail(std::string_view email);

// Empty passes; otherwise the text must begin with "http://" or "https://", letter case exact.
// Nothing after the prefix is examined. Errors: ErrInvalidURL.
Result ValidateURL(std::string_view url);
Result ValidateWebhookURL(std::string_view url);

// The target of a link document. Empty fails. The text must parse as an absolute URI in the
// generic syntax of RFC 3986 with the scheme http, https, file or smb in any letter case; neither
// a host nor a path is needed. Spaces in the path, query and fragment, and non-ASCII UTF-8
// anywhere, are read as their percent-encoded forms (file shares are commonly named with both);
// a space in the authority, control characters, a malformed percent escape, host or port fail.
// Errors: ErrInvalidURL.
Result ValidateLinkTarget(std::string_view target);

inline constexpr std::size_t kMaxSlugBytes = 128;

// In this order: empty gives ErrInvalidSlug; more than kMaxSlugBytes bytes of UTF-8 gives
// ErrTooLong; a character that is not a lower-case letter (Ll), a decimal digit (Nd), '-' or '_',
// or a byte that is not valid UTF-8, gives ErrContainsInvalidChars.
Result ValidateSlug(std::string_view slug);

// Unicode lower-casing, trimming, each U+0020 space to '-', runs of '-' collapsed, '-' removed
// from both ends, then every character other than ASCII a-z, 0-9, '-' and '_' dropped. Because
// the drop comes last the result may again hold "--", start or end with '-', be empty or exceed
// kMaxSlugBytes: ValidateSlug is where the length is enforced.
std::string SanitizeSlug(std::string_view input);

// The slug made from a title when none was typed: SanitizeSlug's, and when that exceeds
// kMaxSlugBytes, cut after the last whole word that fits (at a '-'), or at the limit when the
// first word alone is longer.
std::string SlugFromTitle(std::string_view title);

// The longest name, address or handle a person may type or import, in characters.
inline constexpr std::size_t kMaxTextLength = 255;
// The longest link target, in characters.
inline constexpr std::size_t kMaxLinkTargetLength = 1000;

}  // namespace veridy::validator
