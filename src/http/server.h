#pragma once
// The HTTP/1.1 server: an IPv4 listener whose connections are coroutines on one or two I/O
// threads, and a bounded pool of worker threads on which the Router runs each request. An idle
// keep-alive connection is only a suspended coroutine; it holds no thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/client_address.h"
#include "http/request.h"
#include "http/router.h"

namespace veridy::http {

// What the frame does with a request's body, decided from its head before any of it is read.
struct BodyPlan {
  // False: the body is left unread (the handlers see none) and the connection is closed after
  // the answer, so nothing of it is held, spooled or parsed.
  bool read = true;
  // At most this much (and never more than ServerOptions::bodyLimit); more is 413.
  std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
};

struct ServerOptions {
  // The request head must be complete this long after its first byte; a client that sent a
  // part of it and stalled gets 408.
  std::chrono::milliseconds readTimeout = std::chrono::seconds(30);
  // The body has no total deadline, so a large upload over a slow line completes; instead it
  // must keep up a minimum rate: within every window at least bodyMinRate bytes per second of
  // the window must arrive, else 408.
  std::uint64_t bodyMinRate = 1024;
  std::chrono::milliseconds bodyRateWindow = std::chrono::seconds(30);
  std::chrono::milliseconds writeTimeout = std::chrono::seconds(300);
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(120);
  std::size_t headerLimit = 4096;
  std::uint64_t bodyLimit = std::uint64_t{4} * 1024 * 1024;
  // Open connections at most; 0: bounded only by the descriptor limit. When full, the
  // connection that has waited longest for its request head makes room; when every one is
  // busy with a request, newcomers get 503. The effective cap always stays below what the
  // descriptor limit allows, so accepting never fails for lack of descriptors.
  std::size_t maxConnections = 0;
  // Peers allowed to name the client in X-Forwarded-For.
  TrustedProxies trustedProxies;
  // Called on the I/O thread once the head is read (the request has no body yet); unset:
  // every body is read up to bodyLimit.
  std::function<BodyPlan(const Request&)> planBody;
  // Bodies larger than this are spooled to a file in tempDir; multipart bodies are not
  // spooled but parsed as they arrive, each file part written once into its own file there.
  std::size_t spoolThreshold = std::size_t{64} * 1024;
  std::filesystem::path tempDir = std::filesystem::temp_directory_path();
  std::size_t workerThreads = 8;
  std::size_t ioThreads = 1;  // one or two
  FormLimits formLimits;
  // Added to the answers the frame writes itself (400, 408, 413, 431, 503, 507), which never reach the
  // router's steps: the service's security headers.
  std::vector<std::pair<std::string, std::string>> statusHeaders;
  // When set, those answers also carry this header with a fresh random UUID.
  std::string statusRequestIdHeader;
  // GET and HEAD requests under these path prefixes (any letter case) run the router on the
  // I/O thread instead of the worker pool. Only for routes whose whole chain never blocks,
  // such as files served from memory: it saves two thread hand-offs per request.
  std::vector<std::string> inlinePrefixes;
};

class Server {
 public:
  // The router must outlive the server and not change once Listen was called.
  Server(ServerOptions options, const Router& router);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Hard-stops whatever still runs and waits for the threads.
  ~Server();

  // Binds "host:port" (empty host: every interface; port 0: any free port) and starts
  // serving in the background. Throws base::Error with the cause (address in use, ...).
  void Listen(std::string_view address);
  // Listen in two steps, for a caller with work to do between taking the address and the
  // first request: Bind takes the address and listens (same errors as Listen), and clients
  // that connect wait in the kernel's queue until Serve starts accepting them.
  void Bind(std::string_view address);
  void Serve();
  // The bound port, after Listen.
  std::uint16_t port() const;
  // The bound address as "ip:port" ("0.0.0.0:8080" for every interface), after Listen.
  std::string boundAddress() const;
  // Connections open right now, busy or idle.
  std::size_t openConnections() const;
  // Blocks until the server has stopped (after Shutdown).
  void Wait();
  // Stops accepting, closes idle connections, lets open requests finish until `deadline`,
  // then closes what is left. Throws ShutdownDeadlineError when requests were cut off.
  void Shutdown(std::chrono::steady_clock::time_point deadline);

 private:
  class Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace veridy::http
