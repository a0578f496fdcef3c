// libFuzzer target for request heads: arbitrary bytes go through Beast's request parser, read
// the way the server reads a head, and then through the server's own checks. A head that is
// served has an origin-form target, at most one Transfer-Encoding and then exactly "chunked"
// and no Content-Length, one Host in HTTP/1.1, and Beast frames its body the way those fields
// say. Whether a head is served, and with which target, must not depend on how the bytes were
// cut into reads; which refusal it gets may (Beast checks the line endings of a head that
// arrives in pieces only once "\r\n\r\n" has come, so a broken head sent slowly is refused
// by the header limit or the read timeout instead of at once).
//
// Input: byte 0 picks the size of each read; the rest is what the client sent.
#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/system/system_error.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "http/request_head.h"
#include "http/server.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// A client whose bytes arrive `piece` at a time, then the end of the stream.
struct Client {
  std::string_view rest;
  std::size_t piece;

  template <typename Buffers>
  std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    if (rest.empty()) {
      ec = asio::error::eof;
      return 0;
    }
    const std::size_t n =
        asio::buffer_copy(buffers, asio::buffer(rest.data(), std::min(piece, rest.size())));
    rest.remove_prefix(n);
    ec = {};
    return n;
  }
  template <typename Buffers>
  std::size_t read_some(const Buffers& buffers) {
    boost::system::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
};

struct Outcome {
  veridy::http::HeadVerdict verdict;
  std::size_t headBytes = 0;  // what the parser took as the head
  // How Beast frames the body; only known once the head is complete.
  bool chunked = false;
  bool contentLength = false;
  unsigned version = 0;
};

Outcome readHead(std::string_view bytes, std::size_t piece) {
  static const veridy::http::ServerOptions defaults;
  bhttp::request_parser<bhttp::buffer_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(defaults.headerLimit));
  parser.body_limit(defaults.bodyLimit);
  Client client{bytes, piece};
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  bhttp::read_header(client, buffer, parser, ec);
  Outcome out;
  out.verdict = veridy::http::CheckRequestHead(ec, parser.get());
  out.headBytes = bytes.size() - client.rest.size() - buffer.size();
  if (parser.is_header_done()) {
    out.chunked = parser.chunked();
    out.contentLength = parser.content_length().has_value();
    out.version = parser.get().version();
  }
  return out;
}

char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalFold(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return asciiLower(x) == asciiLower(y); });
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The head's fields read straight from the bytes, independently of Beast: one per line after
// the request line, a line starting with a blank continuing the one before.
std::vector<std::pair<std::string, std::string>> rawFields(std::string_view head) {
  std::vector<std::pair<std::string, std::string>> fields;
  std::size_t at = head.find("\r\n");
  while (at != std::string_view::npos) {
    const std::size_t start = at + 2;
    at = head.find("\r\n", start);
    const std::string_view line =
        head.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
    if (line.empty()) break;
    if ((line.front() == ' ' || line.front() == '\t') && !fields.empty()) {
      fields.back().second += " " + std::string(line);
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) std::abort();  // Beast served a line that is no field
    fields.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 1)));
  }
  return fields;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Outcome whole = readHead(bytes, bytes.size() + 1);
  const Outcome pieces = readHead(bytes, data[0] % 16 + 1);
  if (whole.verdict.target != pieces.verdict.target) std::abort();

  const auto& verdict = whole.verdict;
  if (verdict.target.empty()) {
    if (verdict.status != 0 && verdict.status != 400 && verdict.status != 413 &&
        verdict.status != 431) {
      std::abort();
    }
    return 0;
  }
  if (verdict.status != 0 || verdict.target.front() != '/') std::abort();

  const std::string_view head = bytes.substr(0, whole.headBytes);
  std::size_t te = 0;
  std::size_t cl = 0;
  std::size_t hosts = 0;
  bool chunkedOnly = true;
  for (const auto& [name, value] : rawFields(head)) {
    if (equalFold(name, "Transfer-Encoding")) {
      ++te;
      chunkedOnly = chunkedOnly && equalFold(trimBlanks(value), "chunked");
    } else if (equalFold(name, "Content-Length")) {
      ++cl;
    } else if (equalFold(name, "Host")) {
      ++hosts;
    }
  }
  if (te > 1 || (te == 1 && (cl > 0 || !chunkedOnly))) std::abort();
  if (whole.version >= 11 && hosts != 1) std::abort();
  // Beast reads the body by the same fields the check allowed.
  if (whole.chunked != (te == 1)) std::abort();
  if (whole.contentLength != (cl > 0)) std::abort();
  return 0;
}
