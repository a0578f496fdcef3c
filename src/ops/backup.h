#pragma once
// Backup and restore of an installation: one tar archive (gzip-compressed unless its name ends
// in ".tar") holding a consistent copy of the database taken with SQLite's online backup API
// (safe while the server runs), every other file of the data directory except tmp/ and the live
// database's journal files, the configuration file (for its cookie secret), a description of the
// backup and, last, a manifest of every file with its SHA-256.
//
// Both throw base::Error with a text that says what to do; neither leaves a partial file behind:
// the archive is written under a temporary name and renamed, and a restore is unpacked and checked
// beside the data directory, then swapped in with a rename.

#include <cstdint>
#include <string>

#include "config/config.h"

namespace veridy::ops {

struct BackupResult {
  std::string path;
  std::size_t files = 0;    // data files, the database included
  std::uint64_t bytes = 0;  // their size before compression
};

BackupResult Backup(const config::Options& configOptions, const std::string& target);

struct RestoreOptions {
  // Replace a data directory that is not empty (its contents are moved aside, never deleted), and
  // keep a configured cookie secret that differs from the backup's.
  bool force = false;
};

struct RestoreResult {
  std::string dataDir;
  std::size_t files = 0;
  std::uint64_t bytes = 0;
  std::string setAside;            // where the replaced contents went; empty when there were none
  bool wroteCookieSecret = false;  // the backup's secret was written into the configuration file
};

RestoreResult Restore(const config::Options& configOptions, const std::string& archive,
                      const RestoreOptions& options);

}  // namespace veridy::ops
