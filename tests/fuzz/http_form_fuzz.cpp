// libFuzzer target for URL-encoded form bodies as handlers read them (Request::form): a body
// either parses or is refused with 413, exactly when it is longer than the byte limit or has
// more fields than the field limit; never more fields than allowed come back, and a body that
// arrived in pieces and was spooled to a file gives the same form as one held in memory.
//
// Input: byte 0 picks the byte limit, byte 1 the field limit, byte 2 how the body is cut and
// spooled; the rest is the body.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "http/body.h"
#include "http/http_error.h"
#include "http/request.h"

namespace {

using veridy::http::BodySpooler;
using veridy::http::FormLimits;
using veridy::http::HttpError;
using veridy::http::Params;
using veridy::http::Request;
using veridy::http::RequestBody;

// Where spooled bodies go; one per process, so that parallel runs (-jobs) do not meet, and
// removed when the run ends normally. Never destroyed, so that it is still there at exit.
const std::filesystem::path& tempDir() {
  static const auto* dir = [] {
    auto* d = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                        ("veridy-form-fuzz-" + std::to_string(getpid())));
    std::filesystem::create_directories(*d);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(tempDir(), ignored);
    });
    return d;
  }();
  return *dir;
}

// The form's values, or nullopt when it was refused with 413. Anything else thrown escapes and
// ends the run: no other error is documented for this encoding.
std::optional<Params> readForm(RequestBody body, const FormLimits& limits) {
  Request::Init init;
  init.method = "POST";
  init.target = "/form";
  init.headers.Add("Content-Type", "application/x-www-form-urlencoded; charset=UTF-8");
  init.body = std::move(body);
  init.tempDir = tempDir();
  init.formLimits = limits;
  Request request(std::move(init));
  try {
    return request.form().values();
  } catch (const HttpError& e) {
    if (e.status() != 413) std::abort();
    return std::nullopt;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  FormLimits limits;
  // 255 keeps the service's own limits; anything else makes them small enough to be reached.
  if (data[0] != 255) limits.maxUrlEncodedBytes = std::uint64_t{data[0]} * 8;
  if (data[1] != 255) limits.maxUrlEncodedFields = data[1] % 64;
  const std::size_t piece = data[2] % 7 + 1;
  const std::size_t spoolThreshold = data[2] / 7;
  const std::string_view text(reinterpret_cast<const char*>(data) + 3, size - 3);

  // The count the limit is about: non-empty pieces between '&'.
  std::size_t fields = 0;
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t amp = std::min(text.find('&', start), text.size());
    if (amp > start) ++fields;
    start = amp + 1;
  }
  const bool tooLarge = text.size() > limits.maxUrlEncodedBytes;
  const bool tooMany = fields > limits.maxUrlEncodedFields;

  const auto whole = readForm(RequestBody::FromMemory(std::string(text)), limits);
  if (whole.has_value() == (tooLarge || tooMany)) std::abort();
  if (whole) {
    if (whole->size() != fields) std::abort();
    // Decoding only ever shrinks: '%xx' to one byte, '+' to one blank, '=' and '&' dropped.
    std::size_t bytes = 0;
    for (const auto& [name, value] : *whole) bytes += name.size() + value.size();
    if (bytes > text.size()) std::abort();
  }

  // As the server collects a body: appended piece by piece, moved to a file past the threshold.
  BodySpooler spooler(tempDir(), spoolThreshold);
  for (std::size_t i = 0; i < text.size(); i += piece) spooler.Append(text.substr(i, piece));
  const auto spooled = readForm(spooler.Finish(), limits);
  if (spooled != whole) std::abort();
  return 0;
}
