/*
 * Picks the host for links, preferring the forwarded header.
 */
#include "server/links.h"

#include "base/strings.h"

namespace veridy::server {

std::string requestHostFrom(std::string_view forwardedHost, std::string_view host) {
  if (!forwardedHost.empty()) {
    // Without a comma find gives npos and substr keeps everything; "a.example, b.example" gives
    // "a.example".
    const auto comma = forwardedHost.find(',');
    return std::string(base::TrimSpace(forwardedHost.substr(0, comma)));
  }
  return std::string(host);
}

std::string requestHost(http::Context& ctx) {
  return requestHostFrom(ctx.request().Header("X-Forwarded-Host"), ctx.request().Header("Host"));
}

}  // namespace veridy::server
