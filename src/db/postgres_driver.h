#pragma once
// The PostgreSQL engine, through libpq: typed prepared statements, results read as text (every
// stored time is text on both engines, so the audit chain's digests see the same bytes), and
// one writer at a time by a transaction-scoped advisory lock, which is what the stores'
// read-then-write transactions were written for on SQLite.

#include <memory>
#include <string>

#include "db/driver.h"

namespace veridy::db {

// The advisory lock every write transaction takes first (pg_advisory_xact_lock(kLockSpace,
// kWriterLock)); the migration holds kMigrationLock for as long as it runs.
inline constexpr int kLockSpace = 1447383625;  // "VERI"
inline constexpr int kWriterLock = 1;
inline constexpr int kMigrationLock = 2;

struct PostgresOptions {
  // Every transaction read-only (the command-line checks).
  bool readOnly = false;
};

// Connects to `url` (postgresql://user:password@host:port/database?param=value, as libpq reads
// it). Throws db::Error with libpq's reason, the password never in it.
std::unique_ptr<Driver> OpenPostgres(const std::string& url, PostgresOptions options = {});

// The address with its password replaced by "***", for logs and messages.
std::string RedactURL(const std::string& url);

// Whether `url` names a PostgreSQL database.
bool IsPostgresURL(std::string_view url);

}  // namespace veridy::db
