#pragma once
// Crash recovery step: whatever escapes the rest of the chain goes to the error handler here,
// so no fault ever reaches the connection. No stack trace is written.

#include "http/context.h"

namespace veridy::http {

class Recover final {
 public:
  void operator()(Context& ctx) const;
};

}  // namespace veridy::http
