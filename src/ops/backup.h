#pragma once
// Backup and restore of an installation: one tar archive (gzip-compressed unless its name ends
// in ".tar") holding a consistent copy of the database, every other file of the data directory
// except tmp/ and the live database's journal files (uploads, the logo, keys), the configuration
// file (for its cookie secret), a description of the backup (backup.json: the engine and the
// schema version among it) and, last, a manifest of every file with its SHA-256.
//
// The database copy depends on the engine, and both are safe while servers run:
// - SQLite (the default): data/veridy.db, taken with SQLite's online backup API. A restore
//   checks its integrity and puts it in place with the rest of the data directory.
// - PostgreSQL (`database_url` set): data/veridy.pgdump, pg_dump's custom format, read in one
//   snapshot of the configured database. A restore needs `database_url` set, to a database that
//   holds no Veridy tables (or, with -force, whose objects of the same names are dropped first),
//   and loads it there with pg_restore in one transaction, before the data directory is swapped;
//   a failure leaves the database as it was. The connection, password included, reaches
//   pg_dump and pg_restore through their environment, never their command line.
// An archive of one engine is not restored into an installation configured for the other.
//
// Both throw base::Error with a text that says what to do; neither leaves a partial file behind:
// the archive is written under a temporary name and renamed, and a restore is unpacked and checked
// (the manifest before anything else, the database included) beside the data directory, then
// swapped in with a rename.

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
  // Replace a data directory that is not empty (its contents are moved aside, never deleted) and
  // the contents of a PostgreSQL database that is not (those are dropped), and keep a configured
  // cookie secret that differs from the backup's.
  bool force = false;
};

struct RestoreResult {
  std::string dataDir;
  std::size_t files = 0;
  std::uint64_t bytes = 0;
  std::string setAside;            // where the replaced contents went; empty when there were none
  bool wroteCookieSecret = false;  // the backup's secret was written into the configuration file
  std::string database;            // the PostgreSQL database restored into, without its password
};

RestoreResult Restore(const config::Options& configOptions, const std::string& archive,
                      const RestoreOptions& options);

}  // namespace veridy::ops
