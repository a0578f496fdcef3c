#pragma once
// The host a link made for a request points at.

#include <string>
#include <string_view>

#include "http/context.h"

namespace veridy::server {

// The host a link should point at: the first entry of X-Forwarded-Host when present, else the
// Host header (with its port).
std::string requestHostFrom(std::string_view forwardedHost, std::string_view host);

// The same for a request.
std::string requestHost(http::Context& ctx);

}  // namespace veridy::server
