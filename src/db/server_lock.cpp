#include "db/server_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/error.h"

namespace veridy::db {

namespace {

// The process id the holder wrote, or empty when there is none to read yet (it took the lock
// a moment ago) or the file holds something else.
std::string holderPid(int fd) {
  char buf[24];
  const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  if (n <= 0) return {};
  std::string text(buf, static_cast<std::size_t>(n));
  while (!text.empty() && text.back() == '\n') text.pop_back();
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return {};
  return text;
}

}  // namespace

ServerLock ServerLock::Take(const std::string& dataDir) {
  std::optional<DataDirLock> dir = DataDirLock::Try(dataDir, DataDirLock::Mode::kShared);
  if (!dir) {
    throw base::Error("a restore into " + dataDir +
                      " is under way; start again once it has finished");
  }
  const std::string path = dataDir + "/" + kServerLockFile;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw base::Error("lock data directory: " + base::PathErrorText("open", path, errno));
  ServerLock lock(std::move(*dir), fd);

  int rc = 0;
  while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    const int err = errno;
    if (err != EWOULDBLOCK) {
      throw base::Error("lock data directory: " + base::PathErrorText("lock", path, err));
    }
    const std::string pid = holderPid(fd);
    throw base::Error("another Veridy server is running on data directory " + dataDir +
                      (pid.empty() ? "" : " (pid " + pid + ")") +
                      "; stop it first, or give this one a data_dir of its own");
  }

  // A file left by an earlier server keeps its old id until now, and possibly a wider mode.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::fchmod(fd, 0600) != 0 || ::ftruncate(fd, 0) != 0) {
    throw base::Error("lock data directory: " + base::PathErrorText("write", path, errno));
  }
  const ssize_t written = ::pwrite(fd, pid.data(), pid.size(), 0);
  if (written != static_cast<ssize_t>(pid.size())) {
    throw base::Error("lock data directory: " +
                      base::PathErrorText("write", path, written < 0 ? errno : ENOSPC));
  }
  return lock;
}

ServerLock::~ServerLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace veridy::db
