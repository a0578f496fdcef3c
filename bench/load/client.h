#pragma once
// The HTTP/1.1 client side of the benchmark: closed-loop keep-alive load with a latency
// histogram, a crowd of idle keep-alive connections, and single requests for set-up.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "load/histogram.h"
#include "load/proc_stats.h"

namespace veridy::bench {

struct Target {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  std::string path = "/";
};

struct LoadOptions {
  Target target;
  // "GET", or "POST" with an empty body (the recipient's acknowledgment carries its token in
  // the query).
  std::string method = "GET";
  // When not empty, successive requests take these targets in turn instead of target.path.
  std::vector<std::string> paths;
  // When set, every connection binds to its own source address in 127.0.0.0/8 before it
  // connects, counting up from this one (host order; addresses ending in .0 or .255 are
  // skipped), and moves to the next address after `perSource` requests. Per-address limits
  // of the server then see many clients instead of one.
  std::optional<std::uint32_t> sourceBase;
  std::size_t perSource = 50;
  std::size_t connections = 64;
  // Each thread drives its share of the connections on its own io_context.
  std::size_t threads = 1;
  // Requests completing during the warm-up are neither counted nor timed.
  std::chrono::milliseconds warmup{500};
  std::chrono::milliseconds duration{5000};
  // When set, the window also closes as soon as this turns true, so that the load covers
  // exactly something else that runs meanwhile; `duration` is then only the upper bound.
  const std::atomic<bool>* stop = nullptr;
  // A 200 answer whose body has another length counts as an error.
  std::optional<std::uint64_t> expectBytes;
  // The status a good answer has; any other counts as an error.
  unsigned expectStatus = 200;
  // The server's process, whose CPU time is reported next to the figures; 0 for none.
  pid_t serverPid = 0;
};

struct LoadResult {
  std::uint64_t requests = 0;    // status 200 with the expected body, inside the window
  std::uint64_t errors = 0;      // any other status, wrong length, broken or refused connection
  std::uint64_t reconnects = 0;  // the server closed a keep-alive connection
  std::uint64_t unfinished = 0;  // connections still waiting for an answer at the end
  std::uint64_t sources = 0;     // source addresses used (with LoadOptions::sourceBase)
  double seconds = 0;            // length of the counting window (as it ran, with `stop`)
  double serverCpuSeconds = 0;   // during the window and its warm-up
  double clientCpuSeconds = 0;
  Histogram latency;  // microseconds per request, write start to last body byte
};

// Runs closed-loop load: every connection sends its next request as soon as the previous
// answer is complete.
LoadResult RunLoad(const LoadOptions& options);

struct IdleOptions {
  Target target;
  std::size_t connections = 1000;
  pid_t serverPid = 0;
  // Time for the server to settle after the last connection went idle.
  std::chrono::milliseconds settle{1000};
};

struct IdleResult {
  ProcStatus before;
  ProcStatus during;
  std::size_t opened = 0;  // connections that got their 200 and stayed open
  std::size_t failed = 0;
  // One more request on a fresh connection while the crowd is idle: is the server still quick?
  std::uint64_t probeMicros = 0;
  bool probeOk = false;
};

// Opens the connections, sends one request on each and keeps them open and silent while the
// server's status is read; closes them all before returning.
IdleResult HoldIdleConnections(const IdleOptions& options);

struct FetchResult {
  int status = 0;
  std::string body;
};

// One GET on a fresh connection; throws std::runtime_error when no answer arrives in time.
FetchResult Fetch(const Target& target, std::chrono::milliseconds timeout);

// Reads "a.b.c.d" inside 127.0.0.0/8 as a host-order number; throws std::invalid_argument.
std::uint32_t ParseLoopbackAddress(const std::string& text);

// A port on the loopback interface that was free a moment ago.
std::uint16_t FreePort();

}  // namespace veridy::bench
