#pragma once
// The service's metrics, kept in a prometheus-cpp registry and written in the Prometheus text
// format: requests by route group and status with their latency, the database's write queue
// and commit latency, deliveries by channel and outcome, and whatever else registers a gauge
// (open connections, the standard process metrics, the build). Built only when /metrics is
// enabled, so that a service without it pays nothing per request. A labelled series appears
// once it has something to count: a scrape holds the groups and statuses seen, not every
// combination at zero.

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "http/context.h"

namespace prometheus {
class Registry;
class Counter;
class Histogram;
class Gauge;
template <typename T>
class Family;
}  // namespace prometheus

namespace veridy::metrics {

// The route group a path belongs to: a handful of fixed names, so that no client can make up a
// new series.
std::string_view RouteGroup(std::string_view path);

class Metrics {
 public:
  Metrics();
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // Router step: counts and times every request by route group and final status. Place it
  // outside the step that turns errors into answers, so that it sees the status sent.
  http::Handler Step();

  void observeRequest(std::string_view path, int status, std::chrono::nanoseconds latency);
  // One committed write transaction holding `writes` callers' work.
  void observeCommit(std::chrono::nanoseconds latency, std::size_t writes);
  void observeDelivery(std::string_view channel, bool delivered);

  // A value read when the metrics are scraped (one series, no labels).
  void addGauge(const std::string& name, const std::string& help, std::function<double()> read);
  // A total read when the metrics are scraped, as a counter: `read` must never decrease.
  void addCounter(const std::string& name, const std::string& help, std::function<double()> read);
  // A gauge of constant 1 whose labels carry the facts ("version"), as Prometheus' *_info.
  void addInfo(const std::string& name, const std::string& help,
               const std::map<std::string, std::string>& labels);

  // Reads the gauges and returns every metric in the text format.
  std::string Scrape();

 private:
  struct Group;
  prometheus::Counter& requestCounter(std::size_t group, int status);
  prometheus::Histogram& latencyHistogram(std::size_t group, std::size_t statusClass);

  std::shared_ptr<prometheus::Registry> registry_;
  prometheus::Family<prometheus::Counter>* requests_;
  prometheus::Family<prometheus::Histogram>* latency_;
  prometheus::Histogram* commitLatency_;
  prometheus::Counter* commits_;
  prometheus::Counter* committedWrites_;
  prometheus::Family<prometheus::Counter>* deliveries_;

  // Counters by group and status, looked up without a lock once made: statuses 100 to 599.
  static constexpr int kFirstStatus = 100;
  static constexpr int kStatuses = 500;
  std::vector<std::unique_ptr<std::array<std::atomic<prometheus::Counter*>, kStatuses>>> counters_;
  // Histograms by group and status class, made on first use the same way.
  std::vector<std::unique_ptr<std::array<std::atomic<prometheus::Histogram*>, 5>>> histograms_;
  std::mutex makeMu_;  // making a counter, a delivery series, or adding a gauge

  struct ReadGauge {
    prometheus::Gauge* gauge;
    std::function<double()> read;
  };
  std::vector<ReadGauge> gauges_;
  struct ReadCounter {
    prometheus::Counter* counter;
    std::function<double()> read;
  };
  std::vector<ReadCounter> readCounters_;
};

// The standard process metrics: start time, CPU seconds, resident and virtual memory, open and
// allowed descriptors.
void AddProcessGauges(Metrics& metrics);

// veridy_build_info{version="..."} 1.
void AddBuildInfo(Metrics& metrics, const std::string& version);

}  // namespace veridy::metrics
