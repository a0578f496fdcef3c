// What PostgreSQL must give that SQLite gives by its nature: one writer at a time, a database
// that sorts stored times by their bytes, a schema this release understands, and no silent
// rollback reported as a commit.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "db/database.h"
#include "db/migrate.h"
#include "db/postgres_driver.h"
#include "support/tempdir.h"
#include "support/test_database.h"

namespace veridy::db {
namespace {

using testing::PostgresCluster;
using testing::ScratchPostgres;
using testing::TempDir;

class PostgresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PostgresCluster()) GTEST_SKIP() << "runs in the PostgreSQL run of the tests";
    scratch = std::make_unique<ScratchPostgres>(*PostgresCluster());
    cfg.DataDir = dir.file("data");
    cfg.DatabaseURL = scratch->url();
  }
  std::shared_ptr<Database> open() {
    auto database = Open(cfg);
    Automigrate(*database);
    return database;
  }
  Connection admin() { return Connection(OpenPostgres(*PostgresCluster())); }

  TempDir dir;
  std::unique_ptr<ScratchPostgres> scratch;
  config::Config cfg;
};

// Read-then-write transactions from two pools (two instances of the service) on one database:
// none of the increments is lost, because every write transaction holds the writer lock.
TEST_F(PostgresTest, ReadThenWriteTransactionsOfTwoInstancesTakeTurns) {
  auto first = open();
  auto second = open();
  first->acquire()->exec("INSERT INTO settings (key, value) VALUES ('n', '0')");
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      Database& database = i % 2 == 0 ? *first : *second;
      for (int j = 0; j < 25; ++j) {
        const auto add = [](Connection& c) {
          const std::int64_t n =
              c.scalar("SELECT CAST(value AS integer) FROM settings WHERE key = 'n'");
          c.exec("UPDATE settings SET value = ? WHERE key = 'n'", std::to_string(n + 1));
        };
        j % 3 == 0 ? database.transaction(add) : database.grouped(add);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(first->acquire()->scalar("SELECT CAST(value AS integer) FROM settings WHERE key = 'n'"),
            200);
}

// On PostgreSQL a failed statement ends the transaction; whoever went on after catching it must
// learn at the commit that nothing was saved.
TEST_F(PostgresTest, AFailedStatementFailsTheCommitInsteadOfVanishing) {
  auto database = open();
  database->acquire()->exec("INSERT INTO settings (key, value) VALUES ('a', '1')");
  EXPECT_THROW(database->transaction([](Connection& c) {
    try {
      c.exec("INSERT INTO settings (key, value) VALUES ('a', 'clash')");
    } catch (const Error& e) {
      EXPECT_TRUE(e.isUniqueViolation()) << e.what();
    }
    c.exec("INSERT INTO settings (key, value) VALUES ('b', '2')");
  }),
               Error);
  EXPECT_EQ(database->acquire()->scalar("SELECT count(*) FROM settings"), 1);
}

TEST_F(PostgresTest, ADatabaseWithALanguagesCollationIsRefusedAtOpen) {
  const std::string name = scratch->name() + "_utf8";
  admin().execScript("CREATE DATABASE " + name +
                     " TEMPLATE template0 LC_COLLATE 'C.UTF-8' LC_CTYPE 'C.UTF-8'");
  std::string url = cfg.DatabaseURL;
  url.replace(url.find(scratch->name()), scratch->name().size(), name);
  cfg.DatabaseURL = url;
  try {
    Open(cfg);
    ADD_FAILURE() << "opened";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find(
                  "uses the collation \"C.UTF-8\", but Veridy needs the C collation"),
              std::string::npos)
        << e.what();
  }
  admin().execScript("DROP DATABASE " + name + " WITH (FORCE)");
}

TEST_F(PostgresTest, MigrationRecordsItsVersionRefusesANewerOneAndRepairsWhatWasDropped) {
  auto database = open();
  auto c = database->acquire();
  EXPECT_EQ(SchemaVersion(*c), kSchemaVersion);
  // A trigger dropped by hand is put back, and the counters it kept are counted again.
  c->execScript("DROP TRIGGER summaries_notification_logs_insert ON notification_logs");
  c->exec(
      "INSERT INTO documents (id, friendly_name, type, link_slug) VALUES ('d', 'D', 'link', 'd')");
  c->exec("INSERT INTO users (id, name) VALUES ('u', 'U')");
  c->exec(
      "INSERT INTO notification_logs (id, document_id, user_id, channel) VALUES ('n', 'd', 'u', "
      "'email')");
  EXPECT_EQ(c->scalar("SELECT sent FROM document_summaries WHERE document_id = 'd'"), 0);
  Automigrate(*database);
  EXPECT_EQ(c->scalar("SELECT sent FROM document_summaries WHERE document_id = 'd'"), 1);
  c->exec(
      "INSERT INTO notification_logs (id, document_id, user_id, channel) VALUES ('m', 'd', 'u', "
      "'email')");
  EXPECT_EQ(c->scalar("SELECT sent FROM document_summaries WHERE document_id = 'd'"), 2);

  c->exec("UPDATE schema_version SET version = ?", kSchemaVersion + 1);
  EXPECT_THROW(Automigrate(*database), NewerSchema);
}

TEST_F(PostgresTest, AnUnreachableServerFailsTheStartWithoutThePassword) {
  cfg.DatabaseURL = "postgresql://veridy:s3cret-word@127.0.0.1:1/veridy";
  try {
    Open(cfg);
    ADD_FAILURE() << "opened";
  } catch (const std::exception& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find("postgresql://veridy:***@127.0.0.1:1/veridy"), std::string::npos) << what;
    EXPECT_EQ(what.find("s3cret"), std::string::npos) << what;
  }
}

}  // namespace
}  // namespace veridy::db
