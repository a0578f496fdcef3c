#include "http/access_log.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

#include "http/request_id.h"

namespace veridy::http {

namespace {

std::string timeOfDay() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return fmt::format("{:02d}:{:02d}:{:02d}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string latencyText(std::chrono::nanoseconds d) {
  const double ns = static_cast<double>(d.count());
  if (ns < 1e3) return fmt::format("{}ns", d.count());
  if (ns < 1e6) return fmt::format("{:.3g}µs", ns / 1e3);
  if (ns < 1e9) return fmt::format("{:.3g}ms", ns / 1e6);
  return fmt::format("{:.3g}s", ns / 1e9);
}

constexpr std::string_view kReset = "\033[0m";

std::string_view statusColour(int status) {
  if (status >= 500) return "\033[31m";  // red
  if (status >= 400) return "\033[33m";  // yellow
  if (status >= 300) return "\033[36m";  // cyan
  return "\033[32m";                     // green
}

std::string_view methodColour(std::string_view method) {
  if (method == "GET") return "\033[36m";
  if (method == "POST") return "\033[32m";
  if (method == "PUT" || method == "PATCH") return "\033[33m";
  if (method == "DELETE") return "\033[31m";
  return "\033[35m";
}

// Standard output written in batches by a thread of its own: a request only appends its line
// to a buffer, and the writer hands everything gathered meanwhile to one write(). Lines stay
// whole and in order. Should standard output block (a full pipe), requests wait once the buffer
// holds kMaxPending bytes rather than the buffer growing without end. Lines still buffered are
// written at exit; a process killed outright loses at most the last few milliseconds of them.
class BatchedStdout {
 public:
  static BatchedStdout& instance() {
    static BatchedStdout out;
    return out;
  }

  void add(std::string_view line) {
    std::unique_lock lock(mu_);
    drained_.wait(lock, [&] { return pending_.size() < kMaxPending || stopping_; });
    const bool wake = pending_.empty();
    pending_.append(line);
    lock.unlock();
    // Only the first line of a batch wakes the writer; the rest ride along.
    if (wake) ready_.notify_one();
  }

  ~BatchedStdout() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    ready_.notify_one();
    drained_.notify_all();
    writer_.join();
  }

  BatchedStdout(const BatchedStdout&) = delete;
  BatchedStdout& operator=(const BatchedStdout&) = delete;

 private:
  static constexpr std::size_t kMaxPending = std::size_t{4} << 20;

  BatchedStdout() : writer_([this] { run(); }) {}

  void run() {
    std::string batch;
    std::unique_lock lock(mu_);
    for (;;) {
      ready_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
      if (pending_.empty()) return;  // stopping, and everything is out
      batch.swap(pending_);
      lock.unlock();
      drained_.notify_all();
      writeAll(batch);
      batch.clear();
      lock.lock();
    }
  }

  static void writeAll(std::string_view out) {
    while (!out.empty()) {
      const ssize_t n = ::write(STDOUT_FILENO, out.data(), out.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // nowhere to write to: the lines are dropped, the service goes on
      out.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  std::mutex mu_;
  std::condition_variable ready_;
  std::condition_variable drained_;
  std::string pending_;
  bool stopping_ = false;
  std::thread writer_;  // last: starts once the rest is built
};

AccessLog::Sink stdoutSink() {
  BatchedStdout& out = BatchedStdout::instance();
  return [&out](std::string_view line) { out.add(line); };
}

}  // namespace

AccessLog::AccessLog() : AccessLog(stdoutSink(), ::isatty(STDOUT_FILENO) == 1) {}

AccessLog::AccessLog(Sink sink, bool colours)
    : sink_(std::make_shared<const Sink>(std::move(sink))), colours_(colours) {}

void AccessLog::operator()(Context& ctx) const {
  const auto start = std::chrono::steady_clock::now();
  try {
    ctx.Next();
  } catch (...) {
    ctx.HandleError(std::current_exception());
  }
  const auto latency = std::chrono::steady_clock::now() - start;
  const Request& req = ctx.request();
  // The path as received: still escaped, so no decoded control character can break the line.
  const int status = ctx.response().status();
  std::string line;
  if (colours_) {
    line = fmt::format("{} | {}{}{} | {} | {} | {}{}{} {} | {}\n", timeOfDay(),
                       statusColour(status), status, kReset, latencyText(latency),
                       req.clientAddress(), methodColour(req.method()), req.method(), kReset,
                       req.rawPath(), req.LocalString(kRequestIdLocal));
  } else {
    line = fmt::format("{} | {} | {} | {} | {} {} | {}\n", timeOfDay(), status,
                       latencyText(latency), req.clientAddress(), req.method(), req.rawPath(),
                       req.LocalString(kRequestIdLocal));
  }
  (*sink_)(line);
}

}  // namespace veridy::http
