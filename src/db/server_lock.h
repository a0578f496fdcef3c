#pragma once
// The lock that makes a data directory one server's: <data_dir>/veridy.lock, held exclusively by
// the serving process for as long as it runs, with that process's id written inside so that a
// second start can name it. It is a file of its own because the directory's lock (DataDirLock)
// is shared with the maintenance commands, which run beside a server. The kernel drops the lock
// with the process, so a file left behind by a killed server is simply taken over.

#include <string>
#include <utility>

#include "db/data_dir_lock.h"

namespace veridy::db {

inline constexpr const char* kServerLockFile = "veridy.lock";

class ServerLock {
 public:
  // Takes the lock on an existing data directory and writes this process's id into the file
  // (mode 0600). Throws base::Error when another server holds it (naming its process), when a
  // restore is under way, or when the file cannot be opened, locked or written.
  static ServerLock Take(const std::string& dataDir);

  ~ServerLock();
  ServerLock(ServerLock&& other) noexcept : dir_(std::move(other.dir_)), fd_(other.fd_) {
    other.fd_ = -1;
  }
  ServerLock& operator=(ServerLock&&) = delete;
  ServerLock(const ServerLock&) = delete;

 private:
  ServerLock(DataDirLock dir, int fd) : dir_(std::move(dir)), fd_(fd) {}
  // Held shared for as long as the file's lock: a restore cannot move the directory away
  // between this lock and the database's own, leaving this lock on the directory set aside.
  DataDirLock dir_;
  int fd_;
};

}  // namespace veridy::db
