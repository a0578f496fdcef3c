#pragma once
// A migrated database in a temporary directory with the stores over it: no server, no
// configuration file.

#include <gtest/gtest.h>

#include <memory>

#include "config/config.h"
#include "db/database.h"
#include "db/migrate.h"
#include "store/stores.h"
#include "support/seeding.h"
#include "support/tempdir.h"

namespace veridy::testing {

class StoreTest : public ::testing::Test, protected StoreSeeding {
 protected:
  StoreTest() : database_(open(dir_)), stores_(*database_) {}

  store::Stores& stores() override { return stores_; }
  db::Database& database() { return *database_; }

  TempDir dir_;
  std::shared_ptr<db::Database> database_;
  store::Stores stores_;

 private:
  static std::shared_ptr<db::Database> open(const TempDir& dir) {
    config::Config cfg;
    cfg.DataDir = dir.file("data");
    auto database = db::Open(cfg);
    db::Automigrate(*database);
    return database;
  }
};

}  // namespace veridy::testing
