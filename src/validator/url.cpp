#include <algorithm>
#include <cstdint>
#include <boost/url/parse.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "base/quote.h"
#include "base/strings.h"
#include "validator/validator.h"

namespace veridy::validator {

namespace {

Result checkHttpPrefix(std::string_view url) {
  const std::string_view text = base::TrimSpace(url);
  if (text.empty()) return {};
  if (text.starts_with("http://") || text.starts_with("https://")) return {};
  return ErrInvalidURL;
}

bool isSchemeStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isSchemeChar(char c) {
  return isSchemeStart(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The byte range of the authority ("//" up to the next '/', '?' or '#'), empty when there is none.
std::pair<std::size_t, std::size_t> authorityRange(std::string_view text) {
  if (text.empty() || !isSchemeStart(text[0])) return {0, 0};
  std::size_t i = 1;
  while (i < text.size() && isSchemeChar(text[i])) ++i;
  if (i >= text.size() || text[i] != ':' || text.substr(i + 1, 2) != "//") return {0, 0};
  const std::size_t begin = i + 3;
  const std::size_t end = std::min(text.find_first_of("/?#", begin), text.size());
  return {begin, end};
}

// Link targets are pasted from address bars and file managers, where shares and paths are
// commonly named with spaces and non-ASCII letters; browsers and SMB clients encode those on use.
// So the RFC 3986 parse runs on a copy in which a space outside the authority and every non-ASCII
// byte are percent-encoded. A space inside the authority stays raw and fails the parse: a host
// never holds one. Control characters and invalid UTF-8 fail here.
bool encodeForParse(std::string_view text, std::string& out) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto r = base::DecodeRune(text, pos);
    if (!r.valid) return false;
    if (r.rune < 0x20 || (r.rune >= 0x7F && r.rune <= 0x9F)) return false;
    pos += r.size;
  }
  const auto [authBegin, authEnd] = authorityRange(text);
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.clear();
  out.reserve(text.size() * 3);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    const bool inAuthority = i >= authBegin && i < authEnd;
    if (b >= 0x80 || (b == ' ' && !inAuthority)) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else {
      out += static_cast<char>(b);
    }
  }
  return true;
}

}  // namespace

Result ValidateURL(std::string_view url) {
  return checkHttpPrefix(url);
}

Result ValidateWebhookURL(std::string_view url) {
  return checkHttpPrefix(url);
}

Result ValidateLinkTarget(std::string_view target) {
  const std::string_view text = base::TrimSpace(target);
  if (text.empty()) return ErrInvalidURL;
  std::string encoded;
  if (!encodeForParse(text, encoded)) return ErrInvalidURL;
  const auto parsed = boost::urls::parse_uri(encoded);
  if (!parsed) return ErrInvalidURL;
  // After an authority the path must be empty or begin with '/'. Boost.URL 1.81 breaks off a
  // port at its first non-digit and reads the rest as the path ("http://host:80a/" gives port 80
  // and path "a/"), so a malformed port would otherwise slip through.
  if (parsed->has_authority() && !parsed->encoded_path().empty() &&
      !parsed->encoded_path().starts_with('/')) {
    return ErrInvalidURL;
  }
  // The parser takes any run of digits as a port; TCP ports end at 65535.
  if (parsed->has_port()) {
    std::uint32_t port = 0;
    for (const char c : parsed->port()) {
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      if (port > 65535) return ErrInvalidURL;
    }
  }
  const std::string scheme = base::AsciiLower(parsed->scheme());
  if (scheme == "http" || scheme == "https" || scheme == "file" || scheme == "smb") return {};
  return ErrInvalidURL;
}

}  // namespace veridy::validator
