#pragma once
// Pure link helpers of the server: absolute links and the host a link points at.

#include <string>
#include <string_view>

namespace veridy::server {

// The absolute form of `path` on the public base URL (or on the request's host while no base
// URL is configured). The base URL's own path and query are replaced, not extended.
std::string absoluteURL(std::string_view baseURL, std::string_view requestHost,
                        std::string_view path);

// The host a link should point at: the first entry of X-Forwarded-Host when present, else the
// Host header (with its port).
std::string requestHostFrom(std::string_view forwardedHost, std::string_view host);

}  // namespace veridy::server
