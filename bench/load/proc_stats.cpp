#include "load/proc_stats.h"

#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace veridy::bench {

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::uint64_t fieldNumber(const std::string& status, const std::string& name) {
  const auto at = status.find("\n" + name + ":");
  if (at == std::string::npos) throw std::runtime_error("no " + name + " in process status");
  return std::stoull(status.substr(at + name.size() + 2));
}

double seconds(const timeval& tv) {
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

}  // namespace

ProcStatus ReadProcStatus(pid_t pid) {
  // A leading newline lets every field, the first included, be found as "\nName:".
  std::string status = "\n";
  status += readFile("/proc/" + std::to_string(pid) + "/status");
  ProcStatus out;
  out.rssKiB = fieldNumber(status, "VmRSS");
  out.threads = fieldNumber(status, "Threads");
  return out;
}

double ReadCpuSeconds(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name may hold blanks and parentheses; the numbered fields follow the last ')'.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) throw std::runtime_error("malformed process stat");
  std::istringstream fields(stat.substr(close + 1));
  std::vector<std::string> tokens;
  for (std::string t; fields >> t;) tokens.push_back(t);
  // Fields 14 (utime) and 15 (stime), counted from 1 with the pid as field 1 and the state,
  // the first token after ')', as field 3.
  constexpr std::size_t kUtime = 14 - 3;
  constexpr std::size_t kStime = 15 - 3;
  if (tokens.size() <= kStime) throw std::runtime_error("short process stat");
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return static_cast<double>(std::stoull(tokens[kUtime]) + std::stoull(tokens[kStime])) / ticks;
}

double OwnCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace veridy::bench
