#pragma once
// Request identifier step: the client's X-Request-ID when it is 1 to 64 characters of
// [A-Za-z0-9._-], else a new one (any other value could plant text into the log lines that
// carry it); echoed in the response, kept as the local "requestid", and added as `request_id`
// to every record the request's thread logs while the request runs.

#include <string_view>

#include "http/context.h"

namespace veridy::http {

inline constexpr std::string_view kRequestIdHeader = "X-Request-ID";
inline constexpr std::string_view kRequestIdLocal = "requestid";

// Whether a client's request id may be used as it is.
bool IsAcceptableRequestId(std::string_view id);

class RequestId final {
 public:
  void operator()(Context& ctx) const;
};

}  // namespace veridy::http
