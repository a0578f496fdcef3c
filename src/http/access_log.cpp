#include "http/access_log.h"

#include <fcntl.h>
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

#include "base/error.h"
#include "base/log.h"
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

// A descriptor written in batches by a thread of its own: a request only appends its line
// to a buffer, and the writer hands everything gathered meanwhile to one write(). Lines stay
// whole and in order. Should standard output block (a full pipe), requests wait once the buffer
// holds kMaxPending bytes rather than the buffer growing without end. Lines still buffered are
// written at exit; a process killed outright loses at most the last few milliseconds of them.
class BatchedWriter {
 public:
  static BatchedWriter& standardOutput() {
    static BatchedWriter out(STDOUT_FILENO, false);
    return out;
  }
  // Owns `fd` and closes it when done.
  BatchedWriter(int fd, bool owned) : fd_(fd), owned_(owned), writer_([this] { run(); }) {}

  void add(std::string_view line) {
    std::unique_lock lock(mu_);
    drained_.wait(lock, [&] { return pending_.size() < kMaxPending || stopping_; });
    const bool wake = pending_.empty();
    pending_.append(line);
    lock.unlock();
    // Only the first line of a batch wakes the writer; the rest ride along.
    if (wake) ready_.notify_one();
  }

  ~BatchedWriter() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    ready_.notify_one();
    drained_.notify_all();
    writer_.join();
    if (owned_) ::close(fd_);
  }

  BatchedWriter(const BatchedWriter&) = delete;
  BatchedWriter& operator=(const BatchedWriter&) = delete;

 private:
  static constexpr std::size_t kMaxPending = std::size_t{4} << 20;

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

  void writeAll(std::string_view out) const {
    while (!out.empty()) {
      const ssize_t n = ::write(fd_, out.data(), out.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // nowhere to write to: the lines are dropped, the service goes on
      out.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  const int fd_;
  const bool owned_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::condition_variable drained_;
  std::string pending_;
  bool stopping_ = false;
  std::thread writer_;  // last: starts once the rest is built
};

AccessLog::Sink stdoutSink() {
  BatchedWriter& out = BatchedWriter::standardOutput();
  return [&out](std::string_view line) { out.add(line); };
}

// Milliseconds, always three digits, and "Z": fixed width, sorts as text.
std::string isoMillisUTC(std::chrono::system_clock::time_point at) {
  const auto ms = std::chrono::time_point_cast<std::chrono::milliseconds>(at);
  const std::time_t seconds = std::chrono::system_clock::to_time_t(ms);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  const auto fraction = ms.time_since_epoch().count() % 1000;
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}Z", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                     fraction < 0 ? fraction + 1000 : fraction);
}

}  // namespace

std::string LogfmtLine(std::chrono::system_clock::time_point at, std::string_view method,
                       std::string_view path, int status, std::chrono::nanoseconds duration,
                       std::uint64_t bytes, std::string_view client, std::string_view userAgent,
                       std::string_view requestId) {
  return fmt::format(
      "time={} method={} path={} status={} duration_ms={:.3f} bytes={} client={} user_agent={} "
      "request_id={}\n",
      isoMillisUTC(at), log::FormatValue(method), log::FormatValue(path), status,
      static_cast<double>(duration.count()) / 1e6, bytes, log::FormatValue(client),
      log::FormatValue(userAgent), log::FormatValue(requestId));
}

AccessLog::AccessLog() : AccessLog(stdoutSink(), ::isatty(STDOUT_FILENO) == 1) {}

AccessLog::AccessLog(Sink sink, bool colours, Format format)
    : sink_(std::make_shared<const Sink>(std::move(sink))), colours_(colours), format_(format) {}

AccessLog AccessLog::To(const std::string& file, Format format) {
  if (file.empty()) {
    return AccessLog(stdoutSink(), format == Format::kText && ::isatty(STDOUT_FILENO) == 1, format);
  }
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) throw base::Error("open access log: " + base::PathErrorText("open", file, errno));
  auto out = std::make_shared<BatchedWriter>(fd, true);
  return AccessLog([out](std::string_view line) { out->add(line); }, false, format);
}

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
  if (format_ == Format::kLogfmt) {
    const Response& res = ctx.response();
    line =
        LogfmtLine(std::chrono::system_clock::now(), req.method(), req.rawPath(), status, latency,
                   res.hasFile() ? res.fileSize() : res.body().size(), req.clientAddress(),
                   req.Header("User-Agent"), req.LocalString(kRequestIdLocal));
  } else if (colours_) {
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
