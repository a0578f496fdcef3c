#pragma once
// A migrated database in a temporary directory with the stores over it: no server, no
// configuration file.

#include <gtest/gtest.h>

#include <memory>

#include "config/config.h"
#include "db/database.h"
#include "db/migrate.h"
#include "store/stores.h"
#include "support/postgres.h"
#include "support/seeding.h"
#include "support/tempdir.h"

namespace veridy::testing {

// A database created and migrated as at a first start: the SQLite file under <dir>/data, or in
// the PostgreSQL run a database of its own on the test cluster (dropped once the last holder of
// the returned pointer lets go).
inline std::shared_ptr<db::Database> OpenMigratedDatabase(const TempDir& dir) {
  config::Config cfg;
  cfg.DataDir = dir.file("data");
  std::shared_ptr<ScratchPostgres> scratch;
  if (auto cluster = PostgresCluster()) {
    scratch = std::make_shared<ScratchPostgres>(*cluster);
    cfg.DatabaseURL = scratch->url();
  }
  auto database = db::Open(cfg);
  db::Automigrate(*database);
  if (!scratch) return database;
  db::Database* raw = database.get();
  return std::shared_ptr<db::Database>(raw, [database, scratch](db::Database*) mutable {
    database.reset();
    scratch.reset();
  });
}

class StoreTest : public ::testing::Test, protected StoreSeeding {
 protected:
  StoreTest() : database_(OpenMigratedDatabase(dir_)), stores_(*database_) {}

  store::Stores& stores() override { return stores_; }
  db::Database& database() { return *database_; }

  TempDir dir_;
  std::shared_ptr<db::Database> database_;
  store::Stores stores_;
};

}  // namespace veridy::testing
