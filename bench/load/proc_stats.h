#pragma once
// What the kernel says about a server process: resident memory, thread count and CPU time.

#include <sys/types.h>

#include <cstdint>

namespace veridy::bench {

struct ProcStatus {
  std::uint64_t rssKiB = 0;  // VmRSS
  std::uint64_t threads = 0;
};

// Reads /proc/<pid>/status; throws std::runtime_error when the process is gone.
ProcStatus ReadProcStatus(pid_t pid);

// User plus system CPU seconds of every thread of the process so far (/proc/<pid>/stat).
double ReadCpuSeconds(pid_t pid);

// User plus system CPU seconds of this process so far.
double OwnCpuSeconds();

}  // namespace veridy::bench
