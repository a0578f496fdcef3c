/*
 * Collects the server's metrics in a Prometheus registry and renders them as text. Step times
 * requests and passes them to observeRequest, which finds the counter and histogram through tables
 * of atomic pointers, so that the usual path takes no makeMu_ lock. Values that live elsewhere are
 * registered with a callback and read when Scrape runs. makeMu_ guards the creation of series and
 * the lists of callbacks. The free functions at the end register build and process figures through
 * the same calls.
 */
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
#include <cstdlib>
#include <ctime>

namespace veridy::metrics {

namespace {

// The position here is the index into counters_ and histograms_. The names must match what
// RouteGroup returns, and "other" must stay last, as groupIndex falls back to the last entry.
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

// Maps a path to one of a fixed set of names, so that the number of label values does not grow
// with the paths requested. Prefixes end in a slash: "/admin/users" is "admin", but
// "/administrator" is "other".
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
  // Series without labels are added right away, so they are exported as 0 before the first commit;
  // request series appear at their first use.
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
    // Atomics cannot be moved, so each array sits behind a pointer that the vector can move as it
    // grows.
    counters_.push_back(
        std::make_unique<std::array<std::atomic<prometheus::Counter*>, kStatuses>>());
    // Relaxed order is enough, because no other thread can see the object during construction.
    for (auto& c : *counters_.back()) c.store(nullptr, std::memory_order_relaxed);
    histograms_.push_back(std::make_unique<std::array<std::atomic<prometheus::Histogram*>, 5>>());
    for (auto& h : *histograms_.back()) h.store(nullptr, std::memory_order_relaxed);
  }
}

Metrics::~Metrics() = default;

http::Handler Metrics::Step() {
  // The handler keeps a plain pointer to this object, which must therefore outlive it.
  return [this](http::Context& ctx) {
    const auto start = std::chrono::steady_clock::now();
    try {
      ctx.Next();
    } catch (...) {
      // An exception leaves no final status to read here, so the request is counted as 500 and the
      // exception passed on.
      observeRequest(ctx.request().path(), 500, std::chrono::steady_clock::now() - start);
      throw;
    }
    observeRequest(ctx.request().path(), ctx.response().status(),
                   std::chrono::steady_clock::now() - start);
  };
}

// Finds the counter for one group and status, creating it on first use. The caller must have
// checked the status range, as it becomes an array index without a test here.
prometheus::Counter& Metrics::requestCounter(std::size_t group, int status) {
  std::atomic<prometheus::Counter*>& slot =
      (*counters_[group])[static_cast<std::size_t>(status - kFirstStatus)];
  // The acquire load pairs with the release store below: a thread that sees the pointer also sees
  // the finished counter.
  if (prometheus::Counter* c = slot.load(std::memory_order_acquire)) return *c;
  std::lock_guard lock(makeMu_);
  // Another thread may have filled the slot while this one waited for the lock.
  if (prometheus::Counter* c = slot.load(std::memory_order_acquire)) return *c;
  prometheus::Counter* made =
      &requests_->Add({{"group", std::string(kGroups[group])}, {"status", std::to_string(status)}});
  slot.store(made, std::memory_order_release);
  return *made;
}

// Works like requestCounter, but with one series per status class, which keeps the number of
// histograms and their buckets small.
prometheus::Histogram& Metrics::latencyHistogram(std::size_t group, std::size_t statusClass) {
  std::atomic<prometheus::Histogram*>& slot = (*histograms_[group])[statusClass];
  if (prometheus::Histogram* h = slot.load(std::memory_order_acquire)) return *h;
  std::lock_guard lock(makeMu_);
  if (prometheus::Histogram* h = slot.load(std::memory_order_acquire)) return *h;
  prometheus::Histogram* made = &latency_->Add(
      {{"group", std::string(kGroups[group])}, {"status", kStatusClasses[statusClass]}},
      latencyBuckets());
  slot.store(made, std::memory_order_release);
  return *made;
}

void Metrics::observeRequest(std::string_view path, int status, std::chrono::nanoseconds latency) {
  // A status outside the table is counted as 500, which keeps both array indexes within bounds.
  if (status < kFirstStatus || status >= kFirstStatus + kStatuses) status = 500;
  const std::size_t group = groupIndex(RouteGroup(path));
  requestCounter(group, status).Increment();
  // Integer division gives the class: 404 / 100 - 1 is 3, the index of "4xx".
  latencyHistogram(group, static_cast<std::size_t>(status / 100 - 1)).Observe(seconds(latency));
}

// One call stands for one transaction, however many callers shared it: a commit carrying 3 writes
// adds 1 to commits_ and 3 to committedWrites_.
void Metrics::observeCommit(std::chrono::nanoseconds latency, std::size_t writes) {
  commitLatency_->Observe(seconds(latency));
  commits_->Increment();
  committedWrites_->Increment(static_cast<double>(writes));
}

// Add returns the existing series when the labels are already known, so repeated deliveries add to
// the same counter.
void Metrics::observeDelivery(std::string_view channel, bool delivered) {
  // Rare next to requests: the family's own lookup is cheap enough.
  deliveries_->Add({{"channel", std::string(channel)}, {"outcome", delivered ? "sent" : "failed"}})
      .Increment();
}

// Registers a gauge whose value comes from read at each scrape. The callback runs with makeMu_
// held, so a slow one holds up other registrations and requests that need a new series. Whatever
// it refers to must live as long as it can be called.
void Metrics::addGauge(const std::string& name, const std::string& help,
                       std::function<double()> read) {
  std::lock_guard lock(makeMu_);
  prometheus::Gauge& gauge =
      prometheus::BuildGauge().Name(name).Help(help).Register(*registry_).Add({});
  // The registry owns the gauge, so the stored pointer stays valid as long as the registry does.
  gauges_.push_back({&gauge, std::move(read)});
}

void Metrics::addCounter(const std::string& name, const std::string& help,
                         std::function<double()> read) {
  std::lock_guard lock(makeMu_);
  prometheus::Counter& counter =
      prometheus::BuildCounter().Name(name).Help(help).Register(*registry_).Add({});
  readCounters_.push_back({&counter, std::move(read)});
}

// The value is set once to 1 and has no callback, since the information is in the labels.
void Metrics::addInfo(const std::string& name, const std::string& help,
                      const std::map<std::string, std::string>& labels) {
  std::lock_guard lock(makeMu_);
  prometheus::BuildGauge().Name(name).Help(help).Register(*registry_).Add(labels).Set(1);
}

std::string Metrics::Scrape() {
  {
    std::lock_guard lock(makeMu_);
    // Values are refreshed before Collect takes its snapshot, so the text shows the current
    // readings.
    for (const ReadGauge& g : gauges_) g.gauge->Set(g.read());
    // prometheus-cpp's counters only go up by steps: step to the total read now.
    for (const ReadCounter& c : readCounters_) {
      // With 12 exported and 15.5 read now, the step is 3.5. A total that has fallen leaves the
      // counter unchanged until it passes the old value. The lock keeps two scrapes from adding
      // the same step twice.
      const double step = c.read() - c.counter->Value();
      if (step > 0) c.counter->Increment(step);
    }
  }
  return prometheus::TextSerializer().Serialize(registry_->Collect());
}

namespace {

// The fields of /proc/self/stat after the command name (which may hold blanks and parentheses),
// numbered as proc(5) numbers them: 14 utime, 15 stime, 22 starttime.
std::vector<std::string> selfStat() {
  std::vector<std::string> fields;
  std::FILE* f = std::fopen("/proc/self/stat", "re");
  if (f == nullptr) return fields;
  char buf[1024];
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  const std::string_view text(buf, n);
  // The search runs from the end because the command name may itself contain a closing
  // parenthesis.
  const auto close = text.rfind(')');
  if (close == std::string_view::npos) return fields;
  // The three placeholders make index and field number agree: after "42 (a b) S 1", fields[3] is
  // "S" and fields[4] is "1".
  fields.resize(3);  // 1 pid, 2 comm: not needed; index 0 unused
  std::string_view rest = text.substr(close + 1);
  while (!rest.empty()) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const auto end = rest.find(' ');
    if (!rest.empty()) fields.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  return fields;
}

// A missing field reads as 0, so a failed read of the stat file, which gives an empty list, needs
// no check by the callers.
double statField(const std::vector<std::string>& fields, std::size_t number) {
  return number < fields.size() ? std::strtod(fields[number].c_str(), nullptr) : 0;
}

double secondsOf(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

void AddBuildInfo(Metrics& metrics, const std::string& version) {
  metrics.addInfo("veridy_build_info", "The running build, in its labels; always 1",
                  {{"version", version}});
}

void AddProcessGauges(Metrics& metrics) {
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  // The start as the kernel counts it, since boot; turned into a time through the boot clock,
  // so that nothing outside the process's own /proc entry is read (a unit with ProcSubset=pid
  // hides the rest).
  const double startedAfterBoot = statField(selfStat(), 22) / ticks;
  // Computed once, so later changes to the wall clock do not move it. At 100 ticks a second, a
  // start field of 5000 means 50 s after boot; with the boot clock at 80 s the process is 30 s
  // old, and that is taken from the current time.
  const double startTime =
      secondsOf(CLOCK_REALTIME) - (secondsOf(CLOCK_BOOTTIME) - startedAfterBoot);
  metrics.addGauge("process_start_time_seconds",
                   "Start time of the process since unix epoch in seconds",
                   [startTime] { return startTime; });
  metrics.addCounter("process_cpu_seconds_total", "Total user and system CPU time spent in seconds",
                     [ticks] {
                       const std::vector<std::string> fields = selfStat();
                       // Both fields come from one read and so belong to the same moment: 250 user
                       // and 50 system ticks at 100 a second make 3 s.
                       return (statField(fields, 14) + statField(fields, 15)) / ticks;
                     });
  // The first two numbers in statm are the total and the resident size, counted in pages; field
  // selects one. With 4096-byte pages, 2560 pages are 10485760 bytes.
  const auto statm = [](int field) {
    long values[2] = {0, 0};
    if (FILE* f = std::fopen("/proc/self/statm", "re")) {
      // Both values are reset when fewer than two were read, so a partial read reports 0.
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
        // Skips the "." and ".." entries; the others are named by descriptor number. With 0, 1 and
        // 2 open, the listing also shows the one opened for the directory, so 4 are counted and 3
        // reported.
        if (e->d_name[0] != '.') ++n;
      }
      ::closedir(d);
      --n;  // the directory's own descriptor
    }
    return n;
  });
  metrics.addGauge("process_max_fds", "Open file descriptors allowed", [] {
    rlimit limit{};
    // rlim_cur is the soft limit, the one the kernel enforces when a descriptor is opened.
    return ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? static_cast<double>(limit.rlim_cur) : 0.0;
  });
}

}  // namespace veridy::metrics
