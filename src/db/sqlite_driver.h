#pragma once
// The SQLite engine: one file, in write-ahead-log mode with a 5-second busy wait, foreign keys
// enforced and every commit flushed to disk before it returns.

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <string>

#include "db/driver.h"

namespace veridy::db {

// The database file as the pool opened it. A connection keeps reading and writing the inode it
// opened even after the path was removed or replaced, so the write path and the health check
// compare the path's identity with the one noted at start; the last write's out-of-space failure
// is kept here too.
class FileWatch {
 public:
  explicit FileWatch(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }

  // Notes the identity of the file now at the path (once it exists).
  void pin();
  // Empty while the path still leads to the pinned file, else what happened to it.
  std::string moved() const;
  // Empty while the service can write to its database, else the first reason it cannot.
  std::string problem() const;

  void noteFull(bool full) { full_.store(full, std::memory_order_relaxed); }

 private:
  std::string path_;
  std::atomic<bool> pinned_{false};
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::atomic<bool> full_{false};
};

// Opens the file (creating it unless `readOnly`). `watch`, when given, refuses every commit once
// the file was removed or replaced and learns of out-of-space failures and the successful writes
// that end them. A read-only connection (the command-line checks) changes nothing about the file.
std::unique_ptr<Driver> OpenSQLite(const std::string& path, bool readOnly,
                                   FileWatch* watch = nullptr);

// Whether the service may write to the file or directory: the system says so, and the owner's
// write bit is set. The bit counts even for a superuser, whom the system lets write anyway,
// because clearing it is how an operator marks a database read-only.
bool Writable(const std::string& path);

}  // namespace veridy::db
