#include "http/request_head.h"

#include <boost/beast/http/error.hpp>
#include <string_view>

#include "base/strings.h"

namespace veridy::http {

namespace bhttp = boost::beast::http;

namespace {

// Reduces an absolute-form target to origin-form; empty when the target is not usable.
std::string originForm(std::string_view target) {
  if (!target.empty() && target.front() == '/') return std::string(target);
  for (std::string_view scheme : {"http://", "https://"}) {
    if (base::AsciiStartsWithFold(target, scheme)) {
      const auto rest = target.substr(scheme.size());
      const auto slash = rest.find_first_of("/?");
      if (slash == std::string_view::npos) return "/";
      if (rest[slash] == '?') return "/" + std::string(rest.substr(slash));
      return std::string(rest.substr(slash));
    }
  }
  return {};
}

// RFC 9112 framing: a Transfer-Encoding must be exactly "chunked" and come without a
// Content-Length; anything else lets a proxy in front and this server disagree about where
// the request ends. HTTP/1.1 also needs exactly one Host.
bool framingAcceptable(const bhttp::request_header<>& h) {
  std::size_t te = 0;
  std::size_t hosts = 0;
  bool chunkedOnly = true;
  bool contentLength = false;
  for (const auto& field : h) {
    const auto name = field.name_string();
    if (base::AsciiEqualFold(name, "Transfer-Encoding")) {
      ++te;
      // Beast has already taken the blanks around the value away. Whatever else surrounds the
      // word (a Unicode space, say) makes it another coding to Beast, which then reads no body.
      chunkedOnly = chunkedOnly && base::AsciiEqualFold(field.value(), "chunked");
    } else if (base::AsciiEqualFold(name, "Content-Length")) {
      contentLength = true;
    } else if (base::AsciiEqualFold(name, "Host")) {
      ++hosts;
    }
  }
  if (te > 0 && (te > 1 || !chunkedOnly || contentLength)) return false;
  if (h.version() >= 11 && hosts != 1) return false;
  return true;
}

}  // namespace

bool IsHttpParseError(const boost::system::error_code& ec) {
  return &ec.category() == &bhttp::make_error_code(bhttp::error::bad_method).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
         ec != bhttp::error::need_buffer;
}

HeadVerdict CheckRequestHead(const boost::system::error_code& ec,
                             const bhttp::request_header<>& head) {
  if (ec == bhttp::error::header_limit) return {431, {}};
  // Decided from Content-Length alone: no handler runs, nothing of the body is read.
  if (ec == bhttp::error::body_limit) return {413, {}};
  if (ec) return {IsHttpParseError(ec) ? 400 : 0, {}};
  if (!framingAcceptable(head)) return {400, {}};
  std::string target = originForm(head.target());
  if (target.empty()) return {400, {}};
  return {0, std::move(target)};
}

}  // namespace veridy::http
