// libFuzzer target for the form parsers: any body either parses or is refused as malformed, and
// the multipart parser sees the same parts whether the body comes whole or in small pieces.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "http/cookie.h"
#include "http/form.h"
#include "http/http_error.h"
#include "http/multipart.h"

namespace {

using veridy::http::MalformedBodyError;
using veridy::http::MultipartParser;
using veridy::http::PartHeader;

struct Record final : MultipartParser::Sink {
  std::vector<std::string> events;
  void OnPartBegin(const PartHeader& h) override {
    events.push_back("begin " + h.name + "|" + h.fileName + "|" + h.contentType);
    events.emplace_back();
  }
  void OnPartData(std::string_view d) override { events.back().append(d); }
  void OnPartEnd() override { events.emplace_back("end"); }
};

// The events and whether parsing succeeded, feeding `piece` bytes at a time.
std::pair<std::vector<std::string>, bool> run(std::string_view body, std::size_t piece) {
  Record rec;
  try {
    MultipartParser parser("fuzz", rec);
    for (std::size_t i = 0; i < body.size(); i += piece) parser.Feed(body.substr(i, piece));
    parser.Finish();
    return {rec.events, true};
  } catch (const MalformedBodyError&) {
    return {rec.events, false};
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto whole = run(text, text.size() + 1);
  const auto pieces = run(text, 3);
  // A failure may be noticed at a different point, but a success must be identical.
  if (whole.second != pieces.second) std::abort();
  if (whole.second && whole.first != pieces.first) std::abort();

  try {
    (void)veridy::http::MultipartBoundary(text);
  } catch (const MalformedBodyError&) {
  }
  (void)veridy::http::ParseUrlEncoded(text);
  (void)veridy::http::ParseCookieHeader(text);
  return 0;
}
