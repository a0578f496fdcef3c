#pragma once
// The back office as one administrator's browser sees it: sign in through the login form (CSRF
// cookie first, then the form), time page loads one after the other, upload a large file and
// send a document's notifications while watching the server's resident memory. Sequential by
// nature, so a plain blocking client.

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

struct PostResult {
  int status = 0;
  std::string location;
  double seconds = 0;  // from sending the POST to the whole answer
};

// One POST of a URL-encoded form (`form` already encoded, the CSRF token added), timed until
// the whole answer: a back-office action such as assigning a group.
PostResult PostForm(const Target& target, const AdminCookies& cookies, const std::string& form);

struct NotifyOptions {
  Target target;  // the server; the path is taken from documentID
  AdminCookies cookies;
  std::string documentID;
  std::string scope = "all";  // the form's scope: "all" or "pending"
  pid_t serverPid = 0;
  // The /health load beside the run: connections, and its warm-up before the POST is sent.
  std::size_t healthConnections = 4;
  std::chrono::milliseconds healthWarmup{500};
  std::chrono::milliseconds sampleEvery{20};  // VmRSS sampling while the run lasts
};

struct NotifyResult {
  int status = 0;
  std::string location;
  double seconds = 0;  // from sending the POST to the whole answer
  std::uint64_t rssBeforeKiB = 0;
  std::uint64_t rssPeakKiB = 0;
  std::uint64_t rssAfterKiB = 0;
  bool peakFromKernel = false;
  // The flash messages on the page the redirect leads to (fetched after the timing).
  std::string flashSuccess;
  std::string flashError;
  LoadResult health;  // its window is the run's, from the POST to its answer
};

// POST /admin/documents/:id/notify with the scope and the CSRF token, timed until the answer,
// while closed-loop GET /health load runs on its own connections and the server's peak VmRSS
// is watched as in Upload (the kernel's high-water mark where allowed, else the samples).
NotifyResult Notify(const NotifyOptions& options);

}  // namespace veridy::bench
