#pragma once
// Access log step: one line per request, written after the request was handled, in one of two
// formats:
//   text:   "<hh:mm:ss> | <status> | <latency> | <ip> | <method> <path> | <requestid>\n"
//   logfmt: "time=<ISO 8601 UTC, ms> method=<m> path=<p> status=<s> duration_ms=<d> bytes=<n>
//            client=<ip> user_agent=<ua> request_id=<id>\n" (values quoted where needed)
// An error from later in the chain is handed to the error handler here, before the line is
// written, so the line shows the final status; the error then travels no further.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "http/context.h"

namespace veridy::http {

class AccessLog final {
 public:
  using Sink = std::function<void(std::string_view line)>;
  enum class Format { kText, kLogfmt };

  // Text lines to standard output, coloured when it is a terminal.
  AccessLog();
  AccessLog(Sink sink, bool colours, Format format = Format::kText);
  // Lines to standard output (`file` empty; text coloured on a terminal) or appended to `file`,
  // created with mode 0640 when missing. Throws base::Error when the file cannot be opened.
  static AccessLog To(const std::string& file, Format format);

  void operator()(Context& ctx) const;

 private:
  std::shared_ptr<const Sink> sink_;
  bool colours_;
  Format format_;
};

// The logfmt line of one request (with its final newline). Exposed for tests.
std::string LogfmtLine(std::chrono::system_clock::time_point at, std::string_view method,
                       std::string_view path, int status, std::chrono::nanoseconds duration,
                       std::uint64_t bytes, std::string_view client, std::string_view userAgent,
                       std::string_view requestId);

}  // namespace veridy::http
