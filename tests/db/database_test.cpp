#include "db/database.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "db/migrate.h"
#include "base/uuid.h"
#include "db/models.h"
#include "support/tempdir.h"

namespace veridy::db {
namespace {

using testing::TempDir;

class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg.DataDir = dir.file("data");
    database = Open(cfg);
    Automigrate(*database);
  }
  TempDir dir;
  config::Config cfg;
  std::shared_ptr<Database> database;
};

TEST_F(DatabaseTest, OpenCreatesPrivateFilesInWalMode) {
  auto lease = database->acquire();
  EXPECT_EQ(lease->first("PRAGMA journal_mode", [](const Row& r) { return r.text(0); }), "wal");
  EXPECT_EQ(lease->scalar("PRAGMA foreign_keys"), 1);
  EXPECT_EQ(lease->scalar("PRAGMA busy_timeout"), 5000);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    struct stat st {};
    const std::string file = cfg.DataDir + "/veridy.db" + suffix;
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }
  EXPECT_TRUE(std::filesystem::is_directory(cfg.DataDir + "/docs"));
  EXPECT_TRUE(std::filesystem::is_directory(cfg.DataDir + "/branding"));
}

TEST_F(DatabaseTest, TransactionCommitsOnlyWhenTheBodyReturns) {
  database->transaction([](Connection& c) {
    c.exec("INSERT INTO settings (key, value) VALUES (?, ?)", "a", "1");
  });
  EXPECT_THROW(database->transaction([](Connection& c) {
    c.exec("INSERT INTO settings (key, value) VALUES (?, ?)", "b", "2");
    c.exec("INSERT INTO settings (key, value) VALUES (?, ?)", "a", "dup");  // primary key clash
  }),
               Error);
  {
    Tx tx(database->acquire());
    tx->exec("INSERT INTO settings (key, value) VALUES (?, ?)", "c", "3");
    // leaves scope without commit
  }
  auto lease = database->acquire();
  EXPECT_EQ(lease->scalar("SELECT count(*) FROM settings"), 1);
  EXPECT_EQ(lease->scalar("SELECT count(*) FROM settings WHERE key = 'a' AND value = '1'"), 1);
}

TEST_F(DatabaseTest, ConstraintErrorsAreTellable) {
  auto lease = database->acquire();
  try {
    lease->exec(
        "INSERT INTO assignments (id, document_id, user_id) VALUES ('x', 'no-such-doc', 'no-user')");
    FAIL() << "foreign key not enforced";
  } catch (const Error& e) {
    EXPECT_TRUE(e.isForeignKeyViolation()) << e.what();
    EXPECT_STREQ(e.what(), "FOREIGN KEY constraint failed");
  }
  lease->exec("INSERT INTO admins (id, email, password_hash, force_password_reset) VALUES ('1', 'a@x', 'h', 0)");
  try {
    lease->exec("INSERT INTO admins (id, email, password_hash, force_password_reset) VALUES ('2', 'a@x', 'h', 0)");
    FAIL() << "unique email not enforced";
  } catch (const Error& e) {
    EXPECT_TRUE(e.isUniqueViolation()) << e.what();
  }
  // The unique index compares exactly: another letter case is a different address to it.
  EXPECT_NO_THROW(lease->exec(
      "INSERT INTO admins (id, email, password_hash, force_password_reset) VALUES ('3', 'A@x', 'h', 0)"));
}

TEST_F(DatabaseTest, BindsRoundTripTypesAndNulls) {
  auto lease = database->acquire();
  const base::Time when = base::Now();
  const std::optional<std::string> none;
  lease->exec("INSERT INTO users (id, created_at, name, email, deleted_at) VALUES (?, ?, ?, ?, ?)",
              "u1", when, "Zoë \"Q\"", none, std::optional<base::Time>{});
  const auto got = lease->mustFirst(
      "SELECT created_at, name, email, deleted_at FROM users WHERE id = ?",
      [](const Row& r) {
        return std::tuple(r.time(0), r.text(1), r.optText(2), r.optTime(3));
      },
      "u1");
  EXPECT_EQ(std::get<0>(got), when);
  EXPECT_EQ(std::get<1>(got), "Zoë \"Q\"");
  EXPECT_FALSE(std::get<2>(got).has_value());
  EXPECT_FALSE(std::get<3>(got).has_value());
  EXPECT_THROW(lease->mustFirst("SELECT name FROM users WHERE id = ?",
                                [](const Row& r) { return r.text(0); }, "missing"),
               NotFound);
}

TEST_F(DatabaseTest, NestedUseOfTheSameStatementDoesNotDisturbTheOuterOne) {
  auto lease = database->acquire();
  for (const char* k : {"a", "b", "c"}) lease->exec("INSERT INTO settings (key) VALUES (?)", k);
  std::vector<std::string> seen;
  lease->each("SELECT key FROM settings ORDER BY key", [&](const Row& r) {
    seen.push_back(r.text(0));
    lease->each("SELECT key FROM settings ORDER BY key", [](const Row&) {});
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(DatabaseTest, PoolNeverOpensMoreThanFourConnections) {
  std::vector<Lease> held;
  for (int i = 0; i < 4; ++i) held.push_back(database->acquire());
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    auto lease = database->acquire();
    got = true;
  });
  // A fifth request waits for a connection to come back instead of opening one.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(got.load());
  held.pop_back();
  waiter.join();
  EXPECT_TRUE(got.load());
}

TEST_F(DatabaseTest, ConcurrentWritersAreSerialisedNotLost) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < 25; ++j) {
        database->transaction([&](Connection& c) {
          c.exec("INSERT INTO settings (key, value) VALUES (?, ?)",
                 std::to_string(i) + "-" + std::to_string(j), "v");
        });
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(database->acquire()->scalar("SELECT count(*) FROM settings"), 100);
}

TEST(BeforeCreateTest, AssignsIdentifierAndTimesOnlyWhenUnset) {
  const base::Time now = base::Now();
  BaseModel fresh;
  BeforeCreate(fresh, now);
  EXPECT_EQ(fresh.ID.size(), 36u);
  EXPECT_EQ(fresh.CreatedAt, now);
  BaseModel zero{std::string(base::kZeroUUID), {}, {}};
  BeforeCreate(zero, now);
  EXPECT_NE(zero.ID, base::kZeroUUID);
  BaseModel chosen{"11111111-2222-4333-8444-555555555555", {}, {}};
  BeforeCreate(chosen, now);
  EXPECT_EQ(chosen.ID, "11111111-2222-4333-8444-555555555555");
}

TEST(OpenTest, RefusesAFileThatIsNotADatabaseAndLeavesItAlone) {
  TempDir dir;
  config::Config cfg;
  cfg.DataDir = dir.file("data");
  config::EnsureDataDirectories(cfg.DataDir);
  const std::string junk(4096, 'x');
  testing::WriteFile(cfg.DataDir + "/veridy.db", junk);
  try {
    Open(cfg);
    FAIL() << "expected an error";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "open database: file is not a database");
  }
  EXPECT_EQ(testing::ReadFile(cfg.DataDir + "/veridy.db"), junk);
}

}  // namespace
}  // namespace veridy::db
