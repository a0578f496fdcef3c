#pragma once
// The owner of the process's long-lived background workers (the notification dispatcher, the
// report scheduler, a delivery queue): started together with the server and stopped with it,
// within the shutdown deadline. Nothing else starts threads that outlive a request.

#include <chrono>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace veridy::app {

class Service {
 public:
  virtual ~Service() = default;
  // Lower-case words for log lines ("report scheduler").
  virtual std::string_view name() const = 0;
  // Returns once the worker runs; throws when it cannot start.
  virtual void start() = 0;
  // Asks the worker to finish and waits for it until `deadline`; throws when it did not stop
  // in time. Called once, and only after a successful start.
  virtual void stop(std::chrono::steady_clock::time_point deadline) = 0;
};

class Services {
 public:
  Services() = default;
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;
  // Stops whatever still runs, without a deadline to speak of.
  ~Services();

  // Registers a worker; one added while the others run is started at once.
  void add(std::shared_ptr<Service> service);

  // Starts every registered worker in order. When one fails, those already started are
  // stopped again and the failure is thrown as "start <name>: cause".
  void start();

  // Stops the running workers in reverse order, each with the same deadline; one that fails
  // or overruns is logged and the others are still stopped. Returns false when any failed.
  bool stop(std::chrono::steady_clock::time_point deadline);

  bool running() const;

 private:
  bool stopLocked(std::chrono::steady_clock::time_point deadline);

  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Service>> services_;
  std::vector<std::shared_ptr<Service>> started_;
  bool running_ = false;
};

}  // namespace veridy::app
