#pragma once
// Access log step: one line per request,
//   "<hh:mm:ss> | <status> | <latency> | <ip> | <method> <path> | <requestid>\n"
// written after the request was handled. An error from later in the chain is handed to the
// error handler here, before the line is written, so the line shows the final status; the
// error then travels no further.

#include <functional>
#include <memory>
#include <string_view>

#include "http/context.h"

namespace veridy::http {

class AccessLog final {
 public:
  using Sink = std::function<void(std::string_view line)>;

  // Lines go to standard output, coloured when it is a terminal.
  AccessLog();
  AccessLog(Sink sink, bool colours);

  void operator()(Context& ctx) const;

 private:
  std::shared_ptr<const Sink> sink_;
  bool colours_;
};

}  // namespace veridy::http
