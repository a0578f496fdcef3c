#include "metrics/metrics.h"

#include <dirent.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

namespace veridy::metrics {

namespace {

constexpr std::array<std::string_view, 9> kGroups = {
    "home", "document", "file", "branding", "assets", "admin", "health", "metrics", "other"};
constexpr std::array<const char*, 5> kStatusClasses = {"1xx", "2xx", "3xx", "4xx", "5xx"};

bool startsWith(std::string_view path, std::string_view prefix) {
  return path.size() >= prefix.size() && path.substr(0, prefix.size()) == prefix;
}

std::size_t groupIndex(std::string_view group) {
  for (std::size_t i = 0; i < kGroups.size(); ++i) {
    if (kGroups[i] == group) return i;
  }
  return kGroups.size() - 1;
}

double seconds(std::chrono::nanoseconds d) {
  return std::chrono::duration<double>(d).count();
}

// Latency buckets from half a millisecond (a page from memory) to ten seconds (a large upload
// or export).
prometheus::Histogram::BucketBoundaries latencyBuckets() {
  return {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
}

}  // namespace

std::string_view RouteGroup(std::string_view path) {
  if (path == "/") return "home";
  if (startsWith(path, "/doc/")) return "document";
  if (startsWith(path, "/f/")) return "file";
  if (startsWith(path, "/branding/") || path == "/favicon.ico") return "branding";
  if (startsWith(path, "/assets/")) return "assets";
  if (path == "/admin" || startsWith(path, "/admin/")) return "admin";
  if (path == "/health") return "health";
  if (path == "/metrics") return "metrics";
  return "other";
}

Metrics::Metrics() : registry_(std::make_shared<prometheus::Registry>()) {
  requests_ = &prometheus::BuildCounter()
                   .Name("veridy_http_requests_total")
                   .Help("HTTP requests answered, by route group and status")
                   .Register(*registry_);
  latency_ = &prometheus::BuildHistogram()
                  .Name("veridy_http_request_duration_seconds")
                  .Help("Time from the request head to the answer, by route group and status class")
                  .Register(*registry_);
  auto& commitFamily = prometheus::BuildHistogram()
                           .Name("veridy_db_commit_duration_seconds")
                           .Help("Time to commit one write transaction, the flush to disk included")
                           .Register(*registry_);
  commitLatency_ = &commitFamily.Add({}, latencyBuckets());
  commits_ = &prometheus::BuildCounter()
                  .Name("veridy_db_commits_total")
                  .Help("Write transactions committed")
                  .Register(*registry_)
                  .Add({});
  committedWrites_ = &prometheus::BuildCounter()
                          .Name("veridy_db_committed_writes_total")
                          .Help(
                              "Callers' writes committed; above veridy_db_commits_total when "
                              "commits were shared")
                          .Register(*registry_)
                          .Add({});
  deliveries_ = &prometheus::BuildCounter()
                     .Name("veridy_deliveries_total")
                     .Help("Notification deliveries attempted, by channel and outcome")
                     .Register(*registry_);
  for (std::size_t g = 0; g < kGroups.size(); ++g) {
    counters_.push_back(
        std::make_unique<std::array<std::atomic<prometheus::Counter*>, kStatuses>>());
    for (auto& c : *counters_.back()) c.store(nullptr, std::memory_order_relaxed);
    std::array<prometheus::Histogram*, 5> byClass{};
    for (std::size_t k = 0; k < kStatusClasses.size(); ++k) {
      byClass[k] = &latency_->Add(
          {{"group", std::string(kGroups[g])}, {"status", kStatusClasses[k]}}, latencyBuckets());
    }
    histograms_.push_back(byClass);
  }
}

Metrics::~Metrics() = default;

http::Handler Metrics::Step() {
  return [this](http::Context& ctx) {
    const auto start = std::chrono::steady_clock::now();
    try {
      ctx.Next();
    } catch (...) {
      observeRequest(ctx.request().path(), 500, std::chrono::steady_clock::now() - start);
      throw;
    }
    observeRequest(ctx.request().path(), ctx.response().status(),
                   std::chrono::steady_clock::now() - start);
  };
}

prometheus::Counter& Metrics::requestCounter(std::size_t group, int status) {
  std::atomic<prometheus::Counter*>& slot =
      (*counters_[group])[static_cast<std::size_t>(status - kFirstStatus)];
  if (prometheus::Counter* c = slot.load(std::memory_order_acquire)) return *c;
  std::lock_guard lock(makeMu_);
  if (prometheus::Counter* c = slot.load(std::memory_order_acquire)) return *c;
  prometheus::Counter* made =
      &requests_->Add({{"group", std::string(kGroups[group])}, {"status", std::to_string(status)}});
  slot.store(made, std::memory_order_release);
  return *made;
}

void Metrics::observeRequest(std::string_view path, int status, std::chrono::nanoseconds latency) {
  if (status < kFirstStatus || status >= kFirstStatus + kStatuses) status = 500;
  const std::size_t group = groupIndex(RouteGroup(path));
  requestCounter(group, status).Increment();
  histograms_[group][static_cast<std::size_t>(status / 100 - 1)]->Observe(seconds(latency));
}

void Metrics::observeCommit(std::chrono::nanoseconds latency, std::size_t writes) {
  commitLatency_->Observe(seconds(latency));
  commits_->Increment();
  committedWrites_->Increment(static_cast<double>(writes));
}

void Metrics::observeDelivery(std::string_view channel, bool delivered) {
  // Rare next to requests: the family's own lookup is cheap enough.
  deliveries_->Add({{"channel", std::string(channel)}, {"outcome", delivered ? "sent" : "failed"}})
      .Increment();
}

void Metrics::addGauge(const std::string& name, const std::string& help,
                       std::function<double()> read) {
  std::lock_guard lock(makeMu_);
  prometheus::Gauge& gauge =
      prometheus::BuildGauge().Name(name).Help(help).Register(*registry_).Add({});
  gauges_.push_back({&gauge, std::move(read)});
}

std::string Metrics::Scrape() {
  {
    std::lock_guard lock(makeMu_);
    for (const ReadGauge& g : gauges_) g.gauge->Set(g.read());
  }
  return prometheus::TextSerializer().Serialize(registry_->Collect());
}

void AddProcessGauges(Metrics& metrics) {
  const auto statm = [](int field) {
    long values[2] = {0, 0};
    if (FILE* f = std::fopen("/proc/self/statm", "re")) {
      if (std::fscanf(f, "%ld %ld", &values[0], &values[1]) != 2) values[0] = values[1] = 0;
      std::fclose(f);
    }
    return static_cast<double>(values[field]) * static_cast<double>(::sysconf(_SC_PAGESIZE));
  };
  metrics.addGauge("process_resident_memory_bytes", "Resident memory size in bytes",
                   [statm] { return statm(1); });
  metrics.addGauge("process_virtual_memory_bytes", "Virtual memory size in bytes",
                   [statm] { return statm(0); });
  metrics.addGauge("process_open_fds", "Open file descriptors", [] {
    double n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
      while (const dirent* e = ::readdir(d)) {
        if (e->d_name[0] != '.') ++n;
      }
      ::closedir(d);
      --n;  // the directory's own descriptor
    }
    return n;
  });
  metrics.addGauge("process_max_fds", "Open file descriptors allowed", [] {
    rlimit limit{};
    return ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? static_cast<double>(limit.rlim_cur) : 0.0;
  });
}

}  // namespace veridy::metrics
