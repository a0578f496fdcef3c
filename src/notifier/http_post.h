#pragma once
// One JSON POST to an outside HTTP service (the mail API, a chat webhook) over libcurl: bounded by
// the channel's own time-out and by the caller's Context, redirects followed within limits,
// certificates always verified. Each call owns its transfer, so calls may run concurrently.

#include <chrono>
#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "notifier/notifier.h"

namespace veridy::notifier {

// Settings of a channel's HTTP client. Production code keeps the defaults; tests shorten the
// time-out and trust their own throw-away certificate.
struct HttpClientOptions {
  std::chrono::milliseconds timeout{0};  // zero: the channel's own limit
  // PEM certificate authorities trusted besides the system's store (trust.h); empty: none.
  std::string caFile;
};

struct HttpPost {
  std::string url;
  std::vector<std::string> headers;  // "Name: value"; a value with a line break is refused
  std::string body;
  std::chrono::milliseconds timeout{0};
  std::string caFile;
  // How much of the body of a response with a status of 400 or more to keep; the body of any other
  // response is never read.
  std::size_t errorBodyLimit = 0;
  // Texts that must never come back: each occurrence in the error text or in the kept body is
  // replaced by "[redacted]".
  std::vector<std::string> secrets;
};

struct HttpPostOutcome {
  std::optional<std::string>
      error;         // no response: invalid URL, connection failure, time-out, cancellation
  // With an error: what the client knew of it (its peer is the caller's to name).
  std::optional<Failure> cause;
  long status = 0;   // the final response's status, after redirects
  std::string body;  // at most errorBodyLimit bytes, only for a status of 400 or more
};

// An answer worth trying again later: a time-out of the request (408), a rate limit (429) or a
// server error (5xx). Any other 4xx refuses the request itself.
inline bool retryableStatus(long status) { return status == 408 || status == 429 || status >= 500; }

// Sends the POST and waits for the final response, the time-out, the caller's deadline or its
// cancellation, whichever comes first.
HttpPostOutcome PostJSON(const Context& ctx, const HttpPost& post);

// The host of an http(s) URL, with its port when the URL names one ("hooks.example.org",
// "relay.example.org:8443"), never its user, path or query; empty for a URL that does not parse.
std::string urlAuthority(const std::string& url);

// JSON text with <, > and & inside strings written as \u003c, \u003e and \u0026, so the text stays
// inert wherever a receiver embeds it in HTML; invalid UTF-8 is replaced by U+FFFD.
std::string EncodeJSON(const nlohmann::json& value);

}  // namespace veridy::notifier
