#pragma once
// A migrated database in a temporary directory with the stores over it: no server, no
// configuration file.

#include <gtest/gtest.h>

#include <memory>

#include "config/config.h"
#include "db/database.h"
#include "db/migrate.h"
#include "store/stores.h"
#include "support/test_database.h"
#include "support/seeding.h"
#include "support/tempdir.h"

namespace veridy::testing {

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
