/*
 * Builds an e-mail as one string of CRLF lines and prepares it for the SMTP DATA step.
 * buildMessage writes each header through foldHeader, then either a single plain-text body or,
 * when there is HTML, a plain and an HTML part between boundary lines. encodeSubject and
 * encodeBody turn text outside printable ASCII into 7-bit forms first, while a From value only
 * loses its line breaks, so a display name has to pass through formatMailbox beforehand.
 * dataTransparency comes last and once, on the finished message, because a second pass would
 * double leading dots again.
 */
#include "notifier/smtp_message.h"

#include <fmt/format.h>

#include <cctype>
#include <chrono>
#include <exception>
#include <vector>

#include "base/crypto.h"
#include "base/quote.h"
#include "base/strings.h"

namespace veridy::notifier::smtp {

namespace {

constexpr std::string_view kCRLF = "\r\n";
// RFC 2047: an encoded-word is at most 75 characters, of which "=?utf-8?q?" and "?=" take 12.
constexpr std::size_t kMaxEncodedText = 75 - 12;
// RFC 5322 section 2.1.1: lines should fit 78 characters and must fit 998.
constexpr std::size_t kFoldAt = 78;
constexpr std::size_t kMaxLine = 998;
// The first encoded-word shares its line with "Subject: ".
constexpr std::size_t kMaxFirstWord = kFoldAt - std::string_view("Subject: ").size();
// 78 - 9 for "Subject: " leaves 69, and the 12 characters of encoded-word framing leave 57 for the
// text.
constexpr std::size_t kMaxFirstEncodedText = kMaxFirstWord - 12;
// RFC 2045 section 6.7: an encoded line is at most 76 characters, a soft break's "=" included.
constexpr std::size_t kMaxQPLine = 76;
constexpr std::size_t kTokenBytes = 12;
// Stands in when the sender's domain cannot be used; the top-level domain "invalid" is reserved
// and never resolves.
constexpr std::string_view kNoDomain = "veridy.invalid";
// Upper case, because quoted-printable requires upper-case hex digits and Q encoding recommends
// them.
constexpr const char* kHex = "0123456789ABCDEF";

// True for a control character other than tab, for DEL and for any byte of a non-ASCII character.
// A CR or LF would count too, but both callers strip those first.
bool needsEncoding(std::string_view text) {
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < ' ' || b > '~') && b != '\t') return true;
  }
  return false;
}

// Q encoding stands a byte as itself only when it is printable ASCII with no meaning inside an
// encoded-word; a space becomes "_".
bool standsAsItself(unsigned char b) {
  return b >= ' ' && b <= '~' && b != '=' && b != '?' && b != '_';
}

void appendQ(std::string& out, std::string_view bytes) {
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b == ' ') {
      out += '_';
    } else if (standsAsItself(b)) {
      out += c;
    } else {
      out += '=';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
}

// A word too long for a folded line of its own could only stay whole on a line of any length,
// so such a subject is encoded, and encoded-words can be cut anywhere.
bool hasUnfoldableWord(std::string_view text) {
  std::size_t start = 0;
  for (;;) {
    const auto space = text.find(' ', start);
    const auto end = space == std::string_view::npos ? text.size() : space;
    // Measured against the first line's room of 69, wherever the word stands: 69 characters pass,
    // 70 force encoding. Consecutive spaces give empty words, which pass.
    if (end - start > kMaxFirstWord) return true;
    if (space == std::string_view::npos) return false;
    start = space + 1;
  }
}

bool isDotAtomText(std::string_view text) {
  if (text.empty() || text.front() == '.' || text.back() == '.') return false;
  if (text.find("..") != std::string_view::npos) return false;
  constexpr std::string_view kSpecials = "!#$%&'*+-/=?^_`{|}~.";
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (!std::isalnum(b) && kSpecials.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// A line break is CRLF, a lone CR or a lone LF; the text without them, one entry a line.
std::vector<std::string_view> splitLines(std::string_view text) {
  // The entries are views into `text`, which has to outlive them. There is always at least one:
  // "a\r\nb\rc" gives "a", "b", "c"; "a\n" gives "a" and an empty line; an empty text gives one
  // empty line.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r' && text[i] != '\n') continue;
    lines.push_back(text.substr(start, i - start));
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  lines.push_back(text.substr(start));
  return lines;
}

// Whether the lines can travel unencoded. The length is checked without the CRLF, as the 998 limit
// counts it.
bool isShort7bit(const std::vector<std::string_view>& lines) {
  for (const auto line : lines) {
    if (line.size() > kMaxLine) return false;
    for (const char c : line) {
      const auto b = static_cast<unsigned char>(c);
      if ((b < ' ' || b > '~') && b != '\t') return false;
    }
  }
  return true;
}

// Encodes one line without its line break. Soft breaks fall between whole units, so "=C3" is never
// cut, though the bytes of one character may land on two lines; decoding joins them again. 76
// letters stay on one line, while 77 become 75 and "=", then 2.
void appendQuotedPrintableLine(std::string& out, std::string_view line) {
  std::size_t length = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const auto b = static_cast<unsigned char>(line[i]);
    const bool last = i + 1 == line.size();
    // Spaces at a line's end vanish in transport; anywhere else they stand as themselves.
    const bool literal = (b >= '!' && b <= '~' && b != '=') || ((b == ' ' || b == '\t') && !last);
    const std::size_t width = literal ? 1 : 3;
    // Room for the soft break's "=" unless this is the line's last character.
    if (length + width > (last ? kMaxQPLine : kMaxQPLine - 1)) {
      out.append("=").append(kCRLF);
      length = 0;
    }
    if (literal) {
      out += line[i];
    } else {
      out += '=';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
    length += width;
  }
}

// Writes one part: delimiter line, part headers, the blank line that ends them, then the body. The
// closing CRLF counts as belonging to the next delimiter, which must start on a line of its own.
void appendPart(std::string& out, std::string_view boundary, std::string_view contentType,
                std::string_view text) {
  const EncodedBody encoded = encodeBody(text);
  out.append("--").append(boundary).append(kCRLF);
  out.append(foldHeader("Content-Type", contentType));
  out.append(foldHeader("Content-Transfer-Encoding", encoded.transferEncoding));
  out.append(kCRLF).append(encoded.text).append(kCRLF);
}

}  // namespace

// Removes line breaks without putting a space in their place: "a\r\nb" becomes "ab". One left in a
// value would end the header there, and the rest would be read as another header.
std::string sanitizeHeaderValue(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c != '\r' && c != '\n') out += c;
  }
  return out;
}

std::string encodeSubject(std::string_view subject) {
  const std::string clean = sanitizeHeaderValue(subject);
  const std::string_view text = base::TrimSpace(clean);
  if (text.empty()) return std::string(kDefaultSubject);
  // Text that is printable ASCII and can be folded at its spaces goes out as it is.
  if (!needsEncoding(text) && !hasUnfoldableWord(text)) return std::string(text);

  std::string out = "=?utf-8?q?";
  std::size_t wordLength = 0;
  std::size_t maxText = kMaxFirstEncodedText;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    // Lengths in the source and in encoded form: "a" is 1 and 1, "=" is 1 and 3, "é" is 2 and 6. A
    // character is handled whole, since each encoded-word has to decode on its own.
    std::size_t charLength = 1;
    std::size_t encodedLength = 1;
    if (!standsAsItself(b) && b != ' ') {
      // An invalid sequence counts as one byte, so the rule holds for any input.
      charLength = base::DecodeRune(text, i).size;
      encodedLength = 3 * charLength;
    }
    // Twenty "é" at 6 each: 9 fit the first word (54 of 57), 10 the second (60 of 63), and the
    // last one opens a third.
    if (wordLength + encodedLength > maxText) {
      // The space gives foldHeader a place to break; decoders drop white space between adjacent
      // encoded-words, so it does not show in the subject.
      out += "?= =?utf-8?q?";
      wordLength = 0;
      maxText = kMaxEncodedText;
    }
    appendQ(out, text.substr(i, charLength));
    wordLength += encodedLength;
    i += charLength;
  }
  out += "?=";
  return out;
}

// Breaks before a space and keeps that space as the first character of the next line, so unfolding
// restores the value exactly. A word longer than the limit stays whole. An empty value still
// yields the name, ": " and CRLF.
std::string foldHeader(std::string_view name, std::string_view value) {
  std::string out(name);
  out.append(": ");
  std::size_t length = out.size();
  std::size_t start = 0;
  bool first = true;
  while (start < value.size() || first) {
    // One word and the space before it (none before the first).
    auto end = value.find(' ', start + (first ? 0 : 1));
    if (end == std::string_view::npos) end = value.size();
    const std::string_view word = value.substr(start, end - start);
    // The first word stays beside the header name. A lone space, from consecutive or trailing
    // spaces, never opens a line, which might otherwise hold nothing but white space.
    if (!first && length + word.size() > kFoldAt && word.size() > 1) {
      out.append(kCRLF);
      length = 0;
    }
    out.append(word);
    length += word.size();
    start = end;
    first = false;
  }
  out.append(kCRLF);
  return out;
}

// The date in UTC, hence the fixed "+0000". The names come from tables, so the locale cannot
// change them.
std::string formatDate(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  static constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // floor rounds towards the past, so the time of day stays non-negative even before 1970.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{floor<seconds>(t - day)};
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} +0000",
                     kWeekdays[weekday{day}.c_encoding()], unsigned(ymd.day()),
                     kMonths[unsigned(ymd.month()) - 1], int(ymd.year()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

std::string messageID(std::string_view from, std::string_view token) {
  const std::string address = envelopeAddress(from);
  const auto at = address.rfind('@');
  std::string_view domain = kNoDomain;
  if (at != std::string::npos && isDotAtomText(std::string_view(address).substr(at + 1))) {
    domain = std::string_view(address).substr(at + 1);
  }
  return "<" + std::string(token) + "@" + std::string(domain) + ">";
}

EncodedBody encodeBody(std::string_view text) {
  const std::vector<std::string_view> lines = splitLines(text);
  EncodedBody out;
  // One choice for the whole text: a single non-ASCII byte or one line over 998 characters puts
  // every line into quoted-printable.
  out.transferEncoding = isShort7bit(lines) ? "7bit" : "quoted-printable";
  out.text.reserve(text.size() + text.size() / 8 + 2 * lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Every kind of line break comes out as CRLF, between lines only; the caller adds the one
    // after the last.
    if (i > 0) out.text.append(kCRLF);
    if (out.transferEncoding == "7bit") {
      out.text.append(lines[i]);
    } else {
      appendQuotedPrintableLine(out.text, lines[i]);
    }
  }
  return out;
}

// An empty name returns the address untouched; otherwise the address is reduced to its bare form,
// so an existing display name is replaced. "Zoë" becomes "=?utf-8?q?Zo=C3=AB?=" before the
// bracketed address.
std::string formatMailbox(std::string_view displayName, std::string_view address) {
  const std::string name(base::TrimSpace(sanitizeHeaderValue(displayName)));
  if (name.empty()) return std::string(address);
  const std::string bare = sanitizeHeaderValue(envelopeAddress(address));
  std::string out;
  if (!needsEncoding(name)) {
    out = "\"";
    for (const char c : name) {
      // Within a quoted string these two would end it or escape the next character.
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  } else {
    // In a phrase an encoded-word may hold only letters, digits and "!*+-/" as themselves.
    constexpr std::size_t kMaxText = 75 - std::string_view("=?utf-8?q?").size() - 2;
    const auto plain = [](unsigned char b) {
      return std::isalnum(b) != 0 || b == '!' || b == '*' || b == '+' || b == '-' || b == '/';
    };
    std::string word;
    const auto flush = [&] {
      if (word.empty()) return;
      if (!out.empty()) out += ' ';
      out += "=?utf-8?q?" + word + "?=";
      word.clear();
    };
    for (std::size_t i = 0; i < name.size();) {
      const auto b = static_cast<unsigned char>(name[i]);
      const std::size_t length = b < 0x80 ? 1 : base::DecodeRune(name, i).size;
      std::string encoded;
      for (std::size_t k = i; k < i + length; ++k) {
        const auto byte = static_cast<unsigned char>(name[k]);
        if (plain(byte)) {
          encoded += static_cast<char>(byte);
        } else if (byte == ' ') {
          encoded += '_';
        } else {
          encoded += fmt::format("={:02X}", byte);
        }
      }
      // Checked before the character is added, so its bytes stay in one encoded-word.
      if (word.size() + encoded.size() > kMaxText) flush();
      word += encoded;
      i += length;
    }
    flush();
  }
  return out + " <" + bare + ">";
}

// Searches from the end, so a "<" inside the display name does no harm. Without a "<...>" pair the
// trimmed text is returned; nothing checks that it is an address.
std::string envelopeAddress(std::string_view from) {
  const std::string_view text = base::TrimSpace(from);
  const auto open = text.rfind('<');
  const auto close = text.rfind('>');
  if (open != std::string_view::npos && close != std::string_view::npos && close > open) {
    return std::string(text.substr(open + 1, close - open - 1));
  }
  return std::string(text);
}

std::string randomToken() {
  try {
    return base::RandomHex(kTokenBytes);
  } catch (const std::exception&) {
    // A boundary only has to be absent from the bodies; the clock is unique enough for that.
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  }
}

std::string buildMessage(std::string_view from, std::string_view recipient,
                         std::string_view subject, std::string_view body, std::string_view htmlBody,
                         const std::function<std::string()>& token,
                         std::chrono::system_clock::time_point now, std::string_view replyTo) {
  std::string_view plain = base::TrimSpace(body);
  if (plain.empty()) plain = kDefaultBody;
  const std::string_view html = base::TrimSpace(htmlBody);

  // The Message-ID takes the first token and the boundary a second one, drawn only when there is
  // HTML.
  const std::string id = messageID(from, token());
  std::string boundary;
  if (!html.empty()) boundary = std::string(kBoundaryPrefix) + token();

  std::string out;
  out.reserve(2 * (plain.size() + html.size()) + 512);
  out.append(foldHeader("Date", formatDate(now)));
  out.append(foldHeader("Message-ID", id));
  out.append(foldHeader("From", sanitizeHeaderValue(from)));
  if (const std::string reply(base::TrimSpace(sanitizeHeaderValue(replyTo))); !reply.empty())
    out.append(foldHeader("Reply-To", reply));
  out.append(foldHeader("To", sanitizeHeaderValue(recipient)));
  out.append(foldHeader("Subject", encodeSubject(subject)));
  out.append(foldHeader("MIME-Version", "1.0"));
  if (html.empty()) {
    const EncodedBody encoded = encodeBody(plain);
    out.append(foldHeader("Content-Type", "text/plain; charset=utf-8"));
    out.append(foldHeader("Content-Transfer-Encoding", encoded.transferEncoding));
    out.append(kCRLF).append(encoded.text).append(kCRLF);
    return out;
  }
  out.append(foldHeader("Content-Type", "multipart/alternative; boundary=\"" + boundary + "\""));
  out.append(kCRLF);
  // In multipart/alternative the last part a reader can display is preferred, so HTML follows
  // plain text.
  appendPart(out, boundary, "text/plain; charset=utf-8", plain);
  appendPart(out, boundary, "text/html; charset=utf-8", html);
  out.append("--").append(boundary).append("--").append(kCRLF);
  return out;
}

// Doubles a dot at a line's start, which the server undoes, because a line holding only "." ends
// the message. ".a\nb" becomes "..a\r\nb\r\n.\r\n". The SMTP client applies this itself, so a
// Submission carries the message without it.
std::string dataTransparency(std::string_view message) {
  std::string out;
  out.reserve(message.size() + message.size() / 32 + 5);
  bool lineStart = true;
  for (std::size_t i = 0; i < message.size(); ++i) {
    const char c = message[i];
    if (lineStart && c == '.') out += '.';
    // Looks at the input's previous character, so an existing CRLF gains no second CR.
    if (c == '\n' && (i == 0 || message[i - 1] != '\r')) out += '\r';
    out += c;
    lineStart = c == '\n';
  }
  // The final dot counts only on a line of its own.
  if (!out.empty() && !out.ends_with(kCRLF)) out.append(kCRLF);
  out.append(".\r\n");
  return out;
}

}  // namespace veridy::notifier::smtp
