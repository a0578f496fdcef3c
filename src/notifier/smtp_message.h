#pragma once
// The bytes of one notification e-mail and their SMTP wire form: five header fields, an
// RFC 2047 subject, plain text or multipart/alternative, and the DATA transparency rules.
// Pure functions apart from randomToken's random source.

#include <functional>
#include <string>
#include <string_view>

namespace veridy::notifier::smtp {

inline constexpr std::string_view kDefaultSubject = "Veridy Notification";
inline constexpr std::string_view kDefaultBody = "You have a new document to review.";
inline constexpr std::string_view kBoundaryPrefix = "veridy-";

// The text with every carriage return and line feed removed, so that it stays on its line.
std::string sanitizeHeaderValue(std::string_view text);

// The Subject field's value: trimmed, kept as it is when it is printable ASCII (or tabs),
// otherwise lower-case "=?utf-8?q?…?=" encoded-words of at most 75 characters each, separated
// by one space, never splitting a character's UTF-8 bytes.
std::string encodeSubject(std::string_view subject);

// The bare address of a "Name <address>" or bare from address, for MAIL FROM.
std::string envelopeAddress(std::string_view from);

// 12 random bytes as 24 lower-case hexadecimal digits; the current time in nanoseconds when the
// random source fails.
std::string randomToken();

// The message: From, To, Subject, MIME-Version and Content-Type, an empty line, then the plain
// text alone or a multipart/alternative body with a plain and an HTML part. Every line the
// function writes ends in CRLF; the bodies go in as they are (see dataTransparency).
// `token` supplies the random part of the boundary.
std::string buildMessage(std::string_view from, std::string_view recipient,
                         std::string_view subject, std::string_view body, std::string_view htmlBody,
                         const std::function<std::string()>& token = randomToken);

// The message as DATA content on the wire: bare line feeds become CRLF, a line starting with
// "." gets a second one, and the terminating CRLF "." CRLF is appended.
std::string dataTransparency(std::string_view message);

}  // namespace veridy::notifier::smtp
