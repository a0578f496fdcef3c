// veridy-load: the measuring half of the benchmark. bench/run (and run-data, run-notify) starts
// the servers and reads the figures this prints as key=value pairs on one line.

#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "load/client.h"
#include "load/proc_stats.h"
#include "load/session.h"

namespace {

using namespace veridy::bench;
using std::chrono::milliseconds;

// Goes to stderr wherever it is printed, so a script capturing stdout never mistakes it for
// figures.
constexpr const char* kUsage = R"(usage:
  veridy-load free-port
  veridy-load wait  --port P [--path /health] [--timeout-ms 10000]
  veridy-load fetch --port P --path X --out FILE
  veridy-load load  --port P --path X [--connections 64] [--threads 1] [--warmup-ms 500]
                    [--duration-ms 5000] [--expect-bytes N] [--expect-status 200]
                    [--pid SERVER_PID]
                    [--method GET|POST] [--paths-file FILE (one target per line, in turn)]
                    [--source-base 127.x.y.z [--per-source 50]]
  veridy-load idle  --port P --pid SERVER_PID [--path /health] [--connections 1000]
                    [--settle-ms 1000]
  veridy-load signin --port P --email E --password W
  veridy-load timed  --port P --path X --session S --csrf C [--count 20]
                     [--accept-encoding "gzip, deflate, br"]
  veridy-load upload --port P --session S --csrf C --bytes N --pid SERVER_PID
  veridy-load post   --port P --path X --session S --csrf C [--form "k=v&k2=v2"]
  veridy-load notify --port P --session S --csrf C --document ID --pid SERVER_PID
                     [--scope all|pending] [--health-connections 4] [--health-warmup-ms 500]
                     [--sample-ms 20]
)";

// Holds the options after the command word as name and value pairs, with the leading dashes
// stripped. Values stay text until a command asks for them, so a malformed number is reported only
// when it is read.
class Args {
 public:
  Args(int argc, char** argv) {
    // Starts at 2 because argv[1] is the command. Each option takes exactly one value, so the loop
    // steps by two, and a trailing name without a value is refused. A repeated option keeps its
    // last value.
    for (int i = 2; i < argc; i += 2) {
      const std::string key = argv[i];
      if (key.rfind("--", 0) != 0 || i + 1 >= argc)
        throw std::invalid_argument("bad argument " + key);
      values_[key.substr(2)] = argv[i + 1];
    }
  }
  std::string text(const std::string& key, const std::string& fallback = {}) const {
    const auto it = values_.find(key);
    if (it != values_.end()) return it->second;
    // An empty fallback means the option is mandatory. A command whose option may be absent must
    // therefore pass some non-empty fallback, as post does with "-". An empty value given on the
    // command line is returned as it is.
    if (fallback.empty()) throw std::invalid_argument("--" + key + " is required");
    return fallback;
  }
  std::uint64_t number(const std::string& key, std::uint64_t fallback) const {
    const auto it = values_.find(key);
    // Text without a leading number makes std::stoull throw std::invalid_argument, which main
    // answers with the usage and exit code 2. A number too large for the type throws
    // std::out_of_range instead, which ends in exit code 1.
    return it == values_.end() ? fallback : std::stoull(it->second);
  }
  bool has(const std::string& key) const { return values_.contains(key); }

 private:
  std::map<std::string, std::string> values_;
};

// Builds the target for every command that talks to a server; the host keeps its loopback default.
// Passing an empty defaultPath makes --path mandatory through Args::text.
Target targetOf(const Args& args, const std::string& defaultPath) {
  Target t;
  t.port = static_cast<std::uint16_t>(args.number("port", 0));
  if (t.port == 0) throw std::invalid_argument("--port is required");
  t.path = args.text("path", defaultPath);
  return t;
}

// A thousand connections on each side need more descriptors than a login shell may grant.
void raiseDescriptorLimit() {
  rlimit limit{};
  // Raising the soft limit up to the hard one needs no privilege. A failure is ignored, and the
  // run then goes on under the old limit.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Polls until the path answers 200 or the deadline passes. The deadline is checked only between
// attempts, so the command can overrun it by one attempt of up to about a second plus the pause.
int waitReady(const Args& args) {
  const Target target = targetOf(args, "/health");
  const auto deadline =
      std::chrono::steady_clock::now() + milliseconds(args.number("timeout-ms", 10000));
  std::string last = "not tried";
  while (std::chrono::steady_clock::now() < deadline) {
    try {
      const FetchResult r = Fetch(target, milliseconds(1000));
      if (r.status == 200) return 0;
      last = "status " + std::to_string(r.status);
    } catch (const std::exception& e) {
      // A refused connection is normal while the server is still starting, so an exception only
      // replaces the remembered reason and the loop goes on. Only the latest reason is printed if
      // time runs out.
      last = e.what();
    }
    std::this_thread::sleep_for(milliseconds(50));
  }
  std::cerr << "veridy-load: " << target.path << " on port " << target.port
            << " not ready: " << last << "\n";
  return 1;
}

int fetch(const Args& args) {
  const FetchResult r = Fetch(targetOf(args, ""), milliseconds(5000));
  if (r.status != 200) {
    std::cerr << "veridy-load: status " << r.status << "\n";
    return 1;
  }
  // The file is opened only after a 200 answer, so a failed fetch leaves an existing file
  // untouched rather than truncated.
  std::ofstream out(args.text("out"), std::ios::binary | std::ios::trunc);
  out.write(r.body.data(), static_cast<std::streamsize>(r.body.size()));
  // Closing before the check flushes the buffer, so a write that fails only at that point, such as
  // on a full disk, still shows in the stream state.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + args.text("out"));
  std::cout << "status=" << r.status << " bytes=" << r.body.size() << "\n";
  return 0;
}

int load(const Args& args) {
  // Must come before RunLoad opens its sockets, since each connection takes a descriptor.
  raiseDescriptorLimit();
  LoadOptions o;
  // With a paths file, --path is not needed.
  o.target = targetOf(args, args.has("paths-file") ? "/" : "");
  o.connections = args.number("connections", 64);
  o.threads = args.number("threads", 1);
  o.warmup = milliseconds(args.number("warmup-ms", 500));
  o.duration = milliseconds(args.number("duration-ms", 5000));
  // Left unset when the option is absent, which turns the length check off; a default of 0 would
  // instead demand an empty body.
  if (args.has("expect-bytes")) o.expectBytes = args.number("expect-bytes", 0);
  o.expectStatus = static_cast<unsigned>(args.number("expect-status", 200));
  o.serverPid = static_cast<pid_t>(args.number("pid", 0));
  o.method = args.text("method", "GET");
  if (o.method != "GET" && o.method != "POST")
    throw std::invalid_argument("--method must be GET or POST");
  if (args.has("paths-file")) {
    std::ifstream in(args.text("paths-file"));
    if (!in) throw std::runtime_error("cannot read " + args.text("paths-file"));
    for (std::string line; std::getline(in, line);) {
      // Blank lines are dropped, so a trailing one in the file does not become a request with an
      // empty target.
      if (!line.empty()) o.paths.push_back(line);
    }
    if (o.paths.empty()) throw std::runtime_error(args.text("paths-file") + " has no targets");
  }
  if (args.has("source-base")) {
    o.sourceBase = ParseLoopbackAddress(args.text("source-base"));
    o.perSource = args.number("per-source", 50);
  }
  const LoadResult r = RunLoad(o);
  const double rps = r.seconds > 0 ? static_cast<double>(r.requests) / r.seconds : 0;
  // The factor 1e6 turns seconds into microseconds: 1.5 CPU seconds over 30000 requests print as
  // 50.00. Without requests the figure is 0 rather than a division by zero.
  const double cpuPerRequest =
      r.requests > 0 ? r.serverCpuSeconds * 1e6 / static_cast<double>(r.requests) : 0;
  std::cout << fmt::format(
      "requests={} seconds={:.3f} rps={:.1f} errors={} reconnects={} unfinished={} p50_us={} "
      "p90_us={} p99_us={} max_us={} server_cpu_s={:.3f} server_cpu_us_per_req={:.2f} "
      "client_cpu_s={:.3f} sources={}\n",
      r.requests, r.seconds, rps, r.errors, r.reconnects, r.unfinished, r.latency.Percentile(0.5),
      r.latency.Percentile(0.9), r.latency.Percentile(0.99), r.latency.max(), r.serverCpuSeconds,
      cpuPerRequest, r.clientCpuSeconds, r.sources);
  return 0;
}

// Both cookies are mandatory, and the order follows the members of AdminCookies as used by signin:
// session first, then csrf.
AdminCookies cookiesOf(const Args& args) {
  return {args.text("session"), args.text("csrf")};
}

int signin(const Args& args) {
  const AdminCookies c =
      SignIn(targetOf(args, "/admin/login"), args.text("email"), args.text("password"));
  // The names match the --session and --csrf options of the other commands, so a script can hand
  // the two values straight on.
  std::cout << "session=" << c.session << " csrf=" << c.csrf << "\n";
  return 0;
}

// Nearest rank: the smallest sample with at least `fraction` of the samples at or below it.
std::uint64_t nearestRank(std::vector<std::uint64_t> sorted, double fraction) {
  // The samples arrive by value, so sorting here leaves the caller's vector in the order the
  // requests ran.
  if (sorted.empty()) return 0;
  std::sort(sorted.begin(), sorted.end());
  // Five samples at 0.5 give ceil(2.5) = 3, the third smallest, at index 2. The clamp below lifts
  // rank 0, which a fraction of 0 would give, to the first sample.
  auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(sorted.size())));
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

int timed(const Args& args) {
  const TimedResult r = TimeRequests(targetOf(args, ""), cookiesOf(args), args.number("count", 20),
                                     args.text("accept-encoding", "gzip, deflate, br"));
  // For an empty range std::max_element returns the end iterator, which must not be dereferenced.
  const std::uint64_t max =
      r.micros.empty() ? 0 : *std::max_element(r.micros.begin(), r.micros.end());
  std::cout << fmt::format(
      "status={} count={} bytes={} first_us={} p50_us={} p90_us={} max_us={}\n", r.status,
      r.micros.size(), r.bytes, r.firstMicros, nearestRank(r.micros, 0.5),
      nearestRank(r.micros, 0.9), max);
  return 0;
}

int upload(const Args& args) {
  const pid_t pid = static_cast<pid_t>(args.number("pid", 0));
  // The memory figures are read from the server's process, so there is nothing to measure without
  // its pid; 0 stands for a missing option.
  if (pid == 0) throw std::invalid_argument("--pid is required");
  const UploadResult r =
      Upload(targetOf(args, "/admin/documents"), cookiesOf(args), args.number("bytes", 0), pid);
  // An empty location prints as "-" so that every key on the line keeps a value.
  std::cout << fmt::format(
      "status={} location={} seconds={:.3f} rss_before_kib={} rss_peak_kib={} rss_after_kib={} "
      "peak_source={}\n",
      r.status, r.location.empty() ? "-" : r.location, r.seconds, r.rssBeforeKiB, r.rssPeakKiB,
      r.rssAfterKiB, r.peakFromKernel ? "kernel" : "sampled");
  return 0;
}

int post(const Args& args) {
  // The "-" stands for no form, because an empty fallback would make the option mandatory. Giving
  // "-" explicitly therefore also posts an empty body.
  const std::string form = args.text("form", "-");
  const PostResult r = PostForm(targetOf(args, ""), cookiesOf(args), form == "-" ? "" : form);
  std::cout << fmt::format("status={} location={} seconds={:.3f}\n", r.status,
                           r.location.empty() ? "-" : r.location, r.seconds);
  return 0;
}

// One key=value line, then the flash messages of the page the run redirected to, each on a
// line of its own ("flash_success: ...", "flash_error: ...") as they hold spaces.
int notify(const Args& args) {
  NotifyOptions o;
  o.target = targetOf(args, "/");
  o.cookies = cookiesOf(args);
  o.documentID = args.text("document");
  o.scope = args.text("scope", "all");
  if (o.scope != "all" && o.scope != "pending")
    throw std::invalid_argument("--scope must be all or pending");
  o.serverPid = static_cast<pid_t>(args.number("pid", 0));
  if (o.serverPid == 0) throw std::invalid_argument("--pid is required");
  o.healthConnections = args.number("health-connections", 4);
  // The health figures come from these connections, so a run with none would have nothing to
  // report.
  if (o.healthConnections == 0) throw std::invalid_argument("--health-connections must be positive");
  o.healthWarmup = milliseconds(args.number("health-warmup-ms", 500));
  // At least one millisecond, so that --sample-ms 0 does not ask for sampling without any
  // interval.
  o.sampleEvery = milliseconds(std::max<std::uint64_t>(1, args.number("sample-ms", 20)));
  const NotifyResult r = Notify(o);
  const LoadResult& h = r.health;
  std::cout << fmt::format(
      "status={} location={} seconds={:.3f} rss_before_kib={} rss_peak_kib={} rss_after_kib={} "
      "peak_source={} health_requests={} health_seconds={:.3f} health_errors={} "
      "health_unfinished={} health_p50_us={} health_p99_us={} health_max_us={} "
      "server_cpu_s={:.3f} client_cpu_s={:.3f}\n",
      r.status, r.location.empty() ? "-" : r.location, r.seconds, r.rssBeforeKiB, r.rssPeakKiB,
      r.rssAfterKiB, r.peakFromKernel ? "kernel" : "sampled", h.requests, h.seconds, h.errors,
      h.unfinished, h.latency.Percentile(0.5), h.latency.Percentile(0.99), h.latency.max(),
      h.serverCpuSeconds, h.clientCpuSeconds);
  // Both lines are printed even when a message is empty, so a reader can count on finding each
  // prefix.
  std::cout << "flash_success: " << r.flashSuccess << "\nflash_error: " << r.flashError << "\n";
  return 0;
}

int idle(const Args& args) {
  // Has to precede HoldIdleConnections, which keeps all its connections open at the same time.
  raiseDescriptorLimit();
  IdleOptions o;
  o.target = targetOf(args, "/health");
  o.connections = args.number("connections", 1000);
  o.serverPid = static_cast<pid_t>(args.number("pid", 0));
  if (o.serverPid == 0) throw std::invalid_argument("--pid is required");
  o.settle = milliseconds(args.number("settle-ms", 1000));
  const IdleResult r = HoldIdleConnections(o);
  // The probe result is turned into 1 or 0 because fmt would print a bool as true or false.
  std::cout << fmt::format(
      "opened={} failed={} threads_before={} threads_during={} rss_before_kib={} "
      "rss_during_kib={} probe_ok={} probe_us={}\n",
      r.opened, r.failed, r.before.threads, r.during.threads, r.before.rssKiB, r.during.rssKiB,
      r.probeOk ? 1 : 0, r.probeMicros);
  return 0;
}

}  // namespace

// Exits with 0 when the command ran, 1 when it failed and 2 when it was called wrongly. Only wait
// and fetch turn an unexpected HTTP status into exit code 1 here; load, timed, upload, post and
// notify print what they got and return 0, so their callers must read the figures.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << kUsage;
    return 2;
  }
  const std::string command = argv[1];
  try {
    // Built inside the try block so that a malformed option list reaches the handler that prints
    // the usage. This runs before the command is looked at, so even free-port refuses stray
    // arguments.
    const Args args(argc, argv);
    if (command == "free-port") {
      std::cout << FreePort() << "\n";
      return 0;
    }
    if (command == "wait") return waitReady(args);
    if (command == "fetch") return fetch(args);
    if (command == "load") return load(args);
    if (command == "idle") return idle(args);
    if (command == "signin") return signin(args);
    if (command == "timed") return timed(args);
    if (command == "upload") return upload(args);
    if (command == "post") return post(args);
    if (command == "notify") return notify(args);
  } catch (const std::invalid_argument& e) {
    // This handler has to stand before the one for std::exception, its base class, which would
    // otherwise catch usage mistakes too and report them as exit code 1.
    std::cerr << "veridy-load: " << e.what() << "\n" << kUsage;
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "veridy-load " << command << ": " << e.what() << "\n";
    return 1;
  }
  // Reached only when no command matched, since every branch above returns.
  std::cerr << kUsage;
  return 2;
}
