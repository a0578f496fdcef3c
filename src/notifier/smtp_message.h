#pragma once
// The bytes of one notification e-mail and their SMTP wire form: the header fields a filter
// expects (Date and Message-ID among them), an RFC 2047 subject folded into short lines, plain
// text or multipart/alternative with quoted-printable wherever a part is not short 7-bit lines,
// and the DATA transparency rules. Pure functions apart from randomToken's random source and
// the clock buildMessage reads by default.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace veridy::notifier::smtp {

inline constexpr std::string_view kDefaultSubject = "Veridy Notification";
inline constexpr std::string_view kDefaultBody = "You have a new document to review.";
inline constexpr std::string_view kBoundaryPrefix = "veridy-";

// The text with every carriage return and line feed removed, so that it stays on its line.
std::string sanitizeHeaderValue(std::string_view text);

// The Subject field's value: trimmed, kept as it is when it is printable ASCII (or tabs) whose
// words each fit a folded line, otherwise lower-case "=?utf-8?q?…?=" encoded-words separated by
// one space, never splitting a character's UTF-8 bytes. The first word is at most 69 characters
// so that it fits after "Subject: " on a 78-character line, every later one at most 75.
std::string encodeSubject(std::string_view subject);

// "Name: value" folded (RFC 5322 section 2.2.3) by a line break before a space wherever the line
// would pass 78 characters and the next word has something besides spaces; the result ends in
// CRLF. A single word longer than a line stays whole.
std::string foldHeader(std::string_view name, std::string_view value);

// The RFC 5322 date of `t` in UTC: "Thu, 17 Dec 2026 23:20:05 +0000".
std::string formatDate(std::chrono::system_clock::time_point t);

// "<token@domain>" with the domain of the from address, or "veridy.invalid" when that address
// has no domain a Message-ID can carry (RFC 5322 dot-atom text).
std::string messageID(std::string_view from, std::string_view token);

// The Content-Transfer-Encoding and body of one text part: "7bit" and the text with CRLF line
// ends when it is printable ASCII in lines of at most 998 bytes; otherwise "quoted-printable"
// (RFC 2045 section 6.7) with lines of at most 76 characters, where a carriage return, a line
// feed or both end a line.
struct EncodedBody {
  std::string transferEncoding;
  std::string text;
};
EncodedBody encodeBody(std::string_view text);

// "Name <address>" for the From field: the name as a quoted string when it is printable ASCII,
// otherwise as RFC 2047 encoded-words (at most 75 characters each, never splitting a
// character); line breaks are dropped. An empty name leaves `address` as it is, and a name
// replaces the one `address` may carry ("Old <a@b>").
std::string formatMailbox(std::string_view displayName, std::string_view address);

// The bare address of a "Name <address>" or bare from address, for MAIL FROM.
std::string envelopeAddress(std::string_view from);

// 12 random bytes as 24 lower-case hexadecimal digits; the current time in nanoseconds when the
// random source fails.
std::string randomToken();

// The message: Date, Message-ID, From, To, Subject, MIME-Version, Content-Type and
// Content-Transfer-Encoding, an empty line, then the plain text alone or a multipart/alternative
// body with a plain and an HTML part, each part with its own Content-Type and
// Content-Transfer-Encoding (see encodeBody). Every line ends in CRLF and none is longer than
// 998 bytes, whatever the input. `token` is called once for the Message-ID, then once for the
// random part of the boundary; `now` is the Date. A `replyTo` adds the Reply-To field.
std::string buildMessage(
    std::string_view from, std::string_view recipient, std::string_view subject,
    std::string_view body, std::string_view htmlBody,
    const std::function<std::string()>& token = randomToken,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now(),
    std::string_view replyTo = {});

// The message as DATA content on the wire: bare line feeds become CRLF, a line starting with
// "." gets a second one, and the terminating CRLF "." CRLF is appended.
std::string dataTransparency(std::string_view message);

}  // namespace veridy::notifier::smtp
