#pragma once
// An advisory lock on the data directory itself. Every process that opens the database holds it
// shared for as long as it runs; a restore takes it exclusively, so that it never swaps the
// directory out from under a running server, and a server never starts on a half-done restore.

#include <optional>
#include <string>

namespace veridy::db {

class DataDirLock {
 public:
  enum class Mode { kShared, kExclusive };

  // The lock, or nullopt when another process holds it in a mode that excludes this one.
  // Throws base::Error when the directory cannot be opened.
  static std::optional<DataDirLock> Try(const std::string& dir, Mode mode);

  ~DataDirLock();
  DataDirLock(DataDirLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  DataDirLock& operator=(DataDirLock&&) = delete;
  DataDirLock(const DataDirLock&) = delete;

 private:
  explicit DataDirLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace veridy::db
