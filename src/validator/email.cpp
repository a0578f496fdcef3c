#include <unicode/uchar.h>

#include <string_view>

#include "base/quote.h"
#include "base/strings.h"
#include "validator/validator.h"

namespace veridy::validator {

namespace {

// Control characters (C0 with tab, CR and LF, DEL and C1) and invalid UTF-8 are refused before
// the grammar runs: stored addresses end up in mail headers, where a line break is an injection.
// What passes is printable ASCII, the space, and non-ASCII characters that are not white space,
// so every byte >= 0x80 the parser sees belongs to a well-formed UTF-8 sequence of a visible
// character (RFC 6532's UTF8-non-ascii).
bool onlyVisibleCharacters(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto r = base::DecodeRune(text, pos);
    if (!r.valid) return false;
    const char32_t c = r.rune;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
    if (c >= 0x80 && u_isUWhiteSpace(static_cast<UChar32>(c)) != 0) return false;
    pos += r.size;
  }
  return true;
}

bool isAtext(char c) {
  if (static_cast<unsigned char>(c) >= 0x80) return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

// Recursive descent over RFC 5322 section 3.4 (mailbox) with the obsolete forms of section 4
// that typed input really uses: obs-phrase, obs-local-part and obs-domain. Source routes
// (obs-angle-addr) and folding are not accepted. The only white space left after the pre-check
// is the ASCII space, so WSP and FWS reduce to it. Nothing here recurses on the input's nesting,
// so deeply nested comments cannot exhaust the stack.
class MailboxParser {
 public:
  explicit MailboxParser(std::string_view text) : text_(text) {}

  bool parse() {
    if (addrSpec() && atEnd()) return true;
    pos_ = 0;
    if (!phrase()) pos_ = 0;  // the display name is optional
    return angleAddr() && atEnd();
  }

 private:
  bool atEnd() const { return pos_ >= text_.size(); }
  char peek() const { return atEnd() ? '\0' : text_[pos_]; }
  bool consume(char c) {
    if (atEnd() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  // CFWS, possibly empty. Fails only on a comment that is never closed.
  bool skipCFWS() {
    while (!atEnd()) {
      if (text_[pos_] == ' ') {
        ++pos_;
      } else if (text_[pos_] == '(') {
        if (!comment()) return false;
      } else {
        break;
      }
    }
    return true;
  }

  // At '('. Comments nest; a quoted-pair may escape a parenthesis.
  bool comment() {
    int depth = 0;
    while (!atEnd()) {
      const char c = text_[pos_++];
      if (c == '(') {
        ++depth;
      } else if (c == ')') {
        if (--depth == 0) return true;
      } else if (c == '\\') {
        if (atEnd()) return false;
        ++pos_;
      }
    }
    return false;
  }

  // At '"'. Sets `empty` when the string holds no character at all.
  bool quotedString(bool& empty) {
    ++pos_;
    empty = true;
    while (!atEnd()) {
      const char c = text_[pos_++];
      if (c == '"') return true;
      if (c == '\\') {
        if (atEnd()) return false;
        ++pos_;
      }
      empty = false;
    }
    return false;
  }

  std::size_t atextRun() {
    const std::size_t start = pos_;
    while (!atEnd() && isAtext(text_[pos_])) ++pos_;
    return pos_ - start;
  }

  // word = atom / quoted-string, each with optional CFWS around it. Sets `empty` for "".
  bool word(bool& empty) {
    if (!skipCFWS()) return false;
    empty = false;
    if (peek() == '"') {
      if (!quotedString(empty)) return false;
    } else if (atextRun() == 0) {
      return false;
    }
    return skipCFWS();
  }

  // obs-phrase = word *(word / "." / CFWS); covers phrase = 1*word.
  bool phrase() {
    bool empty = false;
    if (!word(empty)) return false;
    while (true) {
      if (!skipCFWS()) return false;
      if (peek() == '"' || (!atEnd() && isAtext(peek()))) {
        if (!word(empty)) return false;
      } else if (!consume('.')) {
        return true;
      }
    }
  }

  // obs-local-part = word *("." word); covers dot-atom and quoted-string. A local part whose
  // words are all "" is empty and refused.
  bool localPart() {
    bool anyContent = false;
    do {
      bool empty = false;
      if (!word(empty)) return false;
      anyContent = anyContent || !empty;
    } while (consume('.'));
    return anyContent;
  }

  // dot-atom / domain-literal / obs-domain (atom *("." atom)).
  bool domain() {
    if (!skipCFWS()) return false;
    if (peek() == '[') return domainLiteral() && skipCFWS();
    do {
      if (!skipCFWS() || atextRun() == 0 || !skipCFWS()) return false;
    } while (consume('.'));
    return true;
  }

  // At '['. dtext is every visible character but '[', ']' and '\'; at least one is required.
  bool domainLiteral() {
    ++pos_;
    bool any = false;
    while (!atEnd()) {
      const char c = text_[pos_++];
      if (c == ']') return any;
      if (c == '[' || c == '\\') return false;
      if (c != ' ') any = true;
    }
    return false;
  }

  bool addrSpec() { return localPart() && consume('@') && domain(); }

  // [CFWS] "<" local-part "@" domain ">" [CFWS]
  bool angleAddr() {
    return skipCFWS() && consume('<') && addrSpec() && consume('>') && skipCFWS();
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

Result ValidateEmail(std::string_view email) {
  const std::string_view text = base::TrimSpace(email);
  if (text.empty()) return {};
  if (!onlyVisibleCharacters(text)) return ErrInvalidEmail;
  if (!MailboxParser(text).parse()) return ErrInvalidEmail;
  return {};
}

}  // namespace veridy::validator
