#pragma once
// Request identifier step: the client's X-Request-ID when it sends one, else a random UUID;
// echoed in the response and kept as the local "requestid".

#include <string_view>

#include "http/context.h"

namespace veridy::http {

inline constexpr std::string_view kRequestIdHeader = "X-Request-ID";
inline constexpr std::string_view kRequestIdLocal = "requestid";

class RequestId final {
 public:
  void operator()(Context& ctx) const;
};

}  // namespace veridy::http
