#include "notifier/smtp_message.h"

#include <chrono>
#include <exception>

#include "base/crypto.h"
#include "base/quote.h"
#include "base/strings.h"

namespace veridy::notifier::smtp {

namespace {

constexpr std::string_view kCRLF = "\r\n";
// RFC 2047: an encoded-word is at most 75 characters, of which "=?utf-8?q?" and "?=" take 12.
constexpr std::size_t kMaxEncodedText = 75 - 12;
constexpr std::size_t kTokenBytes = 12;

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
  static constexpr char kHex[] = "0123456789ABCDEF";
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

void appendHeader(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ").append(value).append(kCRLF);
}

void appendPart(std::string& out, std::string_view boundary, std::string_view contentType,
                std::string_view text) {
  out.append("--").append(boundary).append(kCRLF);
  appendHeader(out, "Content-Type", contentType);
  appendHeader(out, "Content-Transfer-Encoding", "8bit");
  out.append(kCRLF).append(text).append(kCRLF).append(kCRLF);
}

}  // namespace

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
  if (!needsEncoding(text)) return std::string(text);

  std::string out = "=?utf-8?q?";
  std::size_t wordLength = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t charLength = 1;
    std::size_t encodedLength = 1;
    if (!standsAsItself(b) && b != ' ') {
      // An invalid sequence counts as one byte, so the rule holds for any input.
      charLength = base::DecodeRune(text, i).size;
      encodedLength = 3 * charLength;
    }
    if (wordLength + encodedLength > kMaxEncodedText) {
      out += "?= =?utf-8?q?";
      wordLength = 0;
    }
    appendQ(out, text.substr(i, charLength));
    wordLength += encodedLength;
    i += charLength;
  }
  out += "?=";
  return out;
}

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
                         const std::function<std::string()>& token) {
  std::string_view plain = base::TrimSpace(body);
  if (plain.empty()) plain = kDefaultBody;
  const std::string_view html = base::TrimSpace(htmlBody);

  std::string boundary;
  if (!html.empty()) boundary = std::string(kBoundaryPrefix) + token();

  std::string out;
  out.reserve(plain.size() + html.size() + 512);
  appendHeader(out, "From", sanitizeHeaderValue(from));
  appendHeader(out, "To", sanitizeHeaderValue(recipient));
  appendHeader(out, "Subject", encodeSubject(subject));
  appendHeader(out, "MIME-Version", "1.0");
  if (html.empty()) {
    appendHeader(out, "Content-Type", "text/plain; charset=utf-8");
    out.append(kCRLF).append(plain).append(kCRLF);
    return out;
  }
  appendHeader(out, "Content-Type", "multipart/alternative; boundary=\"" + boundary + "\"");
  out.append(kCRLF);
  appendPart(out, boundary, "text/plain; charset=utf-8", plain);
  appendPart(out, boundary, "text/html; charset=utf-8", html);
  out.append("--").append(boundary).append("--").append(kCRLF);
  return out;
}

std::string dataTransparency(std::string_view message) {
  std::string out;
  out.reserve(message.size() + message.size() / 32 + 5);
  bool lineStart = true;
  for (std::size_t i = 0; i < message.size(); ++i) {
    const char c = message[i];
    if (lineStart && c == '.') out += '.';
    if (c == '\n' && (i == 0 || message[i - 1] != '\r')) out += '\r';
    out += c;
    lineStart = c == '\n';
  }
  if (!out.empty() && !out.ends_with(kCRLF)) out.append(kCRLF);
  out.append(".\r\n");
  return out;
}

}  // namespace veridy::notifier::smtp
