#pragma once
// The back office as one administrator's browser sees it: sign in through the login form (CSRF
// cookie first, then the form), time page loads one after the other, and upload a large file
// while watching the server's resident memory. Sequential by nature, so a plain blocking client.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "load/client.h"

namespace veridy::bench {

struct AdminCookies {
  std::string session;  // value of veridy_session
  std::string csrf;     // value of veridy_csrf, also the form field csrf_token
  std::string header() const;
};

// GET /admin/login, then POST /admin/login with the form and the CSRF token. Throws
// std::runtime_error with the status when the server does not answer with a redirect that sets
// the session cookie.
AdminCookies SignIn(const Target& target, const std::string& email, const std::string& password);

struct TimedResult {
  int status = 0;                     // of the last request; the first non-200 stops the run
  std::uint64_t bytes = 0;            // body bytes of the last answer, as sent (maybe compressed)
  std::uint64_t firstMicros = 0;      // the untimed warm-up request
  std::vector<std::uint64_t> micros;  // the timed requests, in order
};

// One keep-alive connection, one warm-up request, then `count` timed GETs, each sent when the
// previous answer is complete, as a browser reloading the page would.
TimedResult TimeRequests(const Target& target, const AdminCookies& cookies, std::size_t count,
                         const std::string& acceptEncoding);

struct UploadResult {
  int status = 0;
  std::string location;  // the redirect after a successful create
  double seconds = 0;
  std::uint64_t rssBeforeKiB = 0;
  std::uint64_t rssPeakKiB = 0;   // highest VmRSS seen (sampled) or VmHWM after a reset
  std::uint64_t rssAfterKiB = 0;  // a moment after the answer
  bool peakFromKernel = false;    // true when the peak is the kernel's VmHWM, not sampled
};

// POST /admin/documents as multipart/form-data with type=upload and a file of `bytes` bytes,
// streamed from a small buffer. The server's peak resident memory is the kernel's high-water
// mark reset just before the upload (/proc/<pid>/clear_refs) when that is allowed, and the
// highest of frequent samples otherwise.
UploadResult Upload(const Target& target, const AdminCookies& cookies, std::uint64_t bytes,
                    pid_t serverPid);

}  // namespace veridy::bench
