#pragma once
// Small file-system steps shared by backup and restore, each throwing base::Error with the path.

#include <string>

namespace veridy::ops {

// Closes the descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd();
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports a failure (a delayed write error shows up here).
  void close(const std::string& path);

 private:
  int fd_;
};

// Removes a file or a whole tree when it goes out of scope, unless released.
class Cleanup {
 public:
  explicit Cleanup(std::string path) : path_(std::move(path)) {}
  ~Cleanup();
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;
  void release() { path_.clear(); }

 private:
  std::string path_;
};

void SyncFd(int fd, const std::string& path);
void SyncDir(const std::string& dir);
void WriteAll(int fd, const void* data, std::size_t size, const std::string& path);

}  // namespace veridy::ops
