#include "http/access_log.h"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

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

AccessLog::Sink stdoutSink() {
  static std::mutex mu;  // one writer at a time keeps lines whole
  return [](std::string_view line) {
    std::lock_guard lock(mu);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  };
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
