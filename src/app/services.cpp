/*
 * Starts background workers in the order they were registered and stops them in reverse. services_
 * keeps every registered worker, while started_ holds those that started and have not yet been
 * told to stop. One mutex stays held while a worker starts or stops, so a worker must not call
 * back into this object from either.
 */
#include "app/services.h"

#include "base/error.h"
#include "base/log.h"

namespace veridy::app {

namespace {

constexpr auto kDestructorGrace = std::chrono::seconds(5);

}  // namespace

Services::~Services() {
  std::lock_guard lock(mu_);
  stopLocked(std::chrono::steady_clock::now() + kDestructorGrace);
}

void Services::add(std::shared_ptr<Service> service) {
  std::lock_guard lock(mu_);
  services_.push_back(service);
  if (!running_) return;
  try {
    service->start();
  } catch (const std::exception&) {
    base::RethrowWrapped("start " + std::string(service->name()));
  }
  started_.push_back(std::move(service));
}

void Services::start() {
  std::lock_guard lock(mu_);
  if (running_) return;
  for (const auto& service : services_) {
    try {
      service->start();
    } catch (const std::exception&) {
      const std::exception_ptr failure = std::current_exception();
      // The worker that failed is not in started_, so only those before it are stopped: if the
      // third of four fails, the second stops, then the first.
      stopLocked(std::chrono::steady_clock::now() + kDestructorGrace);
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception&) {
        base::RethrowWrapped("start " + std::string(service->name()));
      }
    }
    started_.push_back(service);
  }
  running_ = true;
}

bool Services::stop(std::chrono::steady_clock::time_point deadline) {
  std::lock_guard lock(mu_);
  return stopLocked(deadline);
}

bool Services::stopLocked(std::chrono::steady_clock::time_point deadline) {
  bool clean = true;
  while (!started_.empty()) {
    const std::shared_ptr<Service> service = std::move(started_.back());
    // Removed before stop() is tried, so a worker that throws is not stopped a second time.
    started_.pop_back();
    try {
      service->stop(deadline);
    } catch (const std::exception& e) {
      clean = false;
      log::Error("background service did not stop cleanly",
                 {{"service", std::string(service->name())}, {"error", e}});
    }
  }
  running_ = false;
  return clean;
}

bool Services::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

}  // namespace veridy::app
