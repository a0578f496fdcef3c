#pragma once
// Header setter step: fixed header fields set before the rest of the chain runs, so that
// error answers (which keep header fields already set) carry them too.

#include <string>
#include <utility>
#include <vector>

#include "http/context.h"

namespace veridy::http {

class SetHeaders final {
 public:
  explicit SetHeaders(std::vector<std::pair<std::string, std::string>> fields)
      : fields_(std::move(fields)) {}
  void operator()(Context& ctx) const;

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// X-Content-Type-Options: nosniff, X-Frame-Options: DENY,
// Referrer-Policy: strict-origin-when-cross-origin.
SetHeaders SecurityHeaders();

}  // namespace veridy::http
