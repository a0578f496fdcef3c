#pragma once
// The web server of the service, its composition root: the HTTP frame with the middleware
// chain and the one route table, the areas that own the routes, and the lifecycle (start,
// serve, shut down) together with the application's background services.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "app/app.h"
#include "metrics/metrics.h"

namespace veridy::http {
class Context;
}

namespace veridy::server {

class Server {
 public:
  // Builds the HTTP application, session store, middleware and routes. Throws on failure.
  static std::unique_ptr<Server> New(app::App* application, std::string version);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the current configuration's listen address, starts the background services, then
  // serves until Shutdown. Returns once serving started. Throws the binding error (address in
  // use, ...) before any service started, or a service's start error after giving the
  // address up again. Port 0 picks a free port.
  void Start();
  // Start, print the banner, and block until the server stops.
  void Listen();
  // The lines printed when serving starts: version, address, port, handlers, process id.
  std::string Banner() const;
  std::uint16_t port() const;
  // "ip:port" as bound, once started: the port chosen for ":0" included.
  std::string boundAddress() const;
  // Stops accepting, lets open requests finish until the deadline, then cuts them off and
  // interrupts their database statements; then stops the background services within the same
  // deadline. Throws when the deadline passed.
  void Shutdown(std::chrono::steady_clock::time_point deadline);

  const std::string& Version() const { return version_; }

 private:
  struct Parts;
  Server(app::App& application, std::string version);
  void configureMiddleware();
  void observe(metrics::Metrics& metrics);
  void registerRoutes();
  void handleHealthCheck(http::Context& ctx);

  app::App& app_;
  std::string version_;
  std::unique_ptr<Parts> parts_;
  // A stop signal can arrive before serving started; then Start must not start at all.
  std::mutex lifecycleMu_;
  enum class Lifecycle { kIdle, kServing, kStopped } lifecycle_ = Lifecycle::kIdle;
};

}  // namespace veridy::server
