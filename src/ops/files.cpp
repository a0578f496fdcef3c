/*
 * Wraps the file-system calls of backup and restore: the explicit steps throw when they fail,
 * while the destructors drop errors, since they may run during unwinding.
 */
#include "ops/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/error.h"

namespace veridy::ops {

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

void Fd::close(const std::string& path) {
  const int fd = fd_;
  // Cleared first, so that the destructor cannot close the same number again, even when this
  // throws.
  fd_ = -1;
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) {
    throw base::Error(base::PathErrorText("close", path, errno));
  }
}

Cleanup::~Cleanup() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void SyncFd(int fd, const std::string& path) {
  if (::fsync(fd) != 0) throw base::Error(base::PathErrorText("sync", path, errno));
}

// A new or renamed entry is sure to outlast a crash only once its directory is synced.
void SyncDir(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) throw base::Error(base::PathErrorText("open", dir, errno));
  SyncFd(fd.get(), dir);
}

void WriteAll(int fd, const void* data, std::size_t size, const std::string& path) {
  const char* p = static_cast<const char*>(data);
  // write may take only a part: if 4 of 10 bytes go out, the next round offers the other 6.
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw base::Error(base::PathErrorText("write", path, errno));
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace veridy::ops
