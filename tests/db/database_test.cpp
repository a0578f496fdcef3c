/*
 * Drives the connection pool, leases, transactions, snapshots and grouped writes against a real
 * migrated database, and then opens database files in states that must be refused. The fixture
 * gives each of its tests a fresh directory and an empty settings table, so rows can be counted as
 * absolute numbers. Settings serves as the scratch table because its key is unique, which makes a
 * clash easy to provoke. Tests hold a lease when they need work to land on a second connection,
 * since a leased connection is not handed out again. Fixture tests that look at the SQLite file
 * itself skip when a PostgreSQL cluster is available.
 */
#include "db/database.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <thread>

#include "db/migrate.h"
#include "base/uuid.h"
#include "db/models.h"
#include "support/test_database.h"
#include "support/tempdir.h"

namespace veridy::db {
namespace {

using testing::TempDir;

class DatabaseTest : public ::testing::Test {
 protected:
  // cfg is not passed to the helper. It repeats the "data" directory so that the file checks can
  // build paths, and must stay in step with where the helper puts the database.
  void SetUp() override {
    cfg.DataDir = dir.file("data");
    database = testing::OpenMigratedDatabase(dir);
  }
  // The checks of the SQLite file itself, which a PostgreSQL database does not have.
  static bool onPostgres() { return testing::PostgresCluster().has_value(); }

  // Members are destroyed in reverse order, so the database handle is released before the
  // directory it lives in.
  TempDir dir;
  config::Config cfg;
  std::shared_ptr<Database> database;
};

TEST_F(DatabaseTest, OpenCreatesPrivateFilesInWalMode) {
  if (onPostgres()) GTEST_SKIP() << "a check of the SQLite file";
  auto lease = database->acquire();
  EXPECT_EQ(lease->first("PRAGMA journal_mode", [](const Row& r) { return r.text(0); }), "wal");
  // SQLite keeps this setting per connection and not in the file, so it is read through a pooled
  // connection and not through a separately opened one.
  EXPECT_EQ(lease->scalar("PRAGMA foreign_keys"), 1);
  EXPECT_EQ(lease->scalar("PRAGMA busy_timeout"), 5000);
  // The empty suffix is the main file. The WAL holds freshly written page contents, so it needs
  // the same privacy. SQLite removes both companions when the last connection closes cleanly,
  // hence the lease held above.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    struct stat st {};
    const std::string file = cfg.DataDir + "/veridy.db" + suffix;
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
    // The mask drops the file type bits: a regular file with mode 0100600 leaves 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }
  EXPECT_TRUE(std::filesystem::is_directory(cfg.DataDir + "/docs"));
  EXPECT_TRUE(std::filesystem::is_directory(cfg.DataDir + "/branding"));
}

TEST_F(DatabaseTest, TransactionCommitsOnlyWhenTheBodyReturns) {
  database->transaction([](Connection& c) {
    c.exec("INSERT INTO settings (key, value) VALUES (?, ?)", "a", "1");
  });
  // The insert of 'b' is valid alone. The clash on 'a' throws out of the body, so 'b' must vanish
  // with it.
  EXPECT_THROW(database->transaction([](Connection& c) {
    c.exec("INSERT INTO settings (key, value) VALUES (?, ?)", "b", "2");
    c.exec("INSERT INTO settings (key, value) VALUES (?, ?)", "a", "dup");  // primary key clash
  }),
               Error);
  {
    // The Tx owns its lease, and the braces end both before the rows are counted.
    Tx tx(database->acquire());
    tx->exec("INSERT INTO settings (key, value) VALUES (?, ?)", "c", "3");
    // leaves scope without commit
  }
  auto lease = database->acquire();
  // Of the three attempts 'a', 'b' and 'c' one row remains. Its value '1' also shows that 'dup'
  // did not overwrite it.
  EXPECT_EQ(lease->scalar("SELECT count(*) FROM settings"), 1);
  EXPECT_EQ(lease->scalar("SELECT count(*) FROM settings WHERE key = 'a' AND value = '1'"), 1);
}

TEST_F(DatabaseTest, SnapshotReadsOneMomentWhileWritersGoOnAndEndsOnAnError) {
  auto lease = database->acquire();
  // Reads through the held lease, so inside the snapshot it sees what that connection sees.
  const auto count = [&] { return lease->scalar("SELECT count(*) FROM settings"); };
  // No count can be -1, so a body that was never run would fail the checks below.
  std::int64_t before = -1, during = -1;
  lease->snapshot([&] {
    // Reading before the write matters: a SQLite read transaction may fix its view at its first
    // read, not at BEGIN.
    before = count();
    // The lease is still out, so this commits on another connection while the snapshot is open.
    database->transaction([](Connection& c) {
      c.exec("INSERT INTO settings (key, value) VALUES (?, ?)", "a", "1");
    });
    during = count();
  });
  EXPECT_EQ(before, 0);
  // The row was already committed when this was read. The count turns to 1 once the snapshot has
  // ended.
  EXPECT_EQ(during, 0);
  EXPECT_EQ(count(), 1);

  EXPECT_THROW(lease->snapshot([&] {
    // Reads first, so that a view is really open when the exception passes through.
    count();
    throw std::runtime_error("stop");
  }),
               std::runtime_error);
  // A transaction left open here would pin the old view and travel back to the pool with the
  // connection.
  EXPECT_FALSE(lease->inTransaction());
  // The connection's next reads see the database as it is now.
  database->transaction([](Connection& c) {
    c.exec("INSERT INTO settings (key, value) VALUES (?, ?)", "b", "2");
  });
  EXPECT_EQ(count(), 2);
}

TEST_F(DatabaseTest, ConstraintErrorsAreTellable) {
  auto lease = database->acquire();
  try {
    lease->exec(
        "INSERT INTO assignments (id, document_id, user_id) VALUES ('x', 'no-such-doc', 'no-user')");
    // FAIL records the failure and returns from the test. It does not throw, so the handler below
    // cannot swallow it.
    FAIL() << "foreign key not enforced";
  } catch (const Error& e) {
    EXPECT_TRUE(e.isForeignKeyViolation()) << e.what();
    // The wording belongs to SQLite. On PostgreSQL the classification alone is compared.
    if (!onPostgres()) {
      EXPECT_STREQ(e.what(), "FOREIGN KEY constraint failed");
    }
  }
  lease->exec("INSERT INTO admins (id, email, password_hash, force_password_reset) VALUES ('1', 'a@x', 'h', 0)");
  try {
    // The id differs from the first row's, so the email is what clashes and not the primary key.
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
  // An empty optional still has a type, and must be stored as NULL and not as an empty string.
  const std::optional<std::string> none;
  lease->exec("INSERT INTO users (id, created_at, name, email, deleted_at) VALUES (?, ?, ?, ?, ?)",
              "u1", when, "Zoë \"Q\"", none, std::optional<base::Time>{});
  const auto got = lease->mustFirst(
      "SELECT created_at, name, email, deleted_at FROM users WHERE id = ?",
      [](const Row& r) {
        return std::tuple(r.time(0), r.text(1), r.optText(2), r.optTime(3));
      },
      "u1");
  // Exact equality: the stored form must keep all the precision that base::Now() delivers.
  EXPECT_EQ(std::get<0>(got), when);
  EXPECT_EQ(std::get<1>(got), "Zoë \"Q\"");
  EXPECT_FALSE(std::get<2>(got).has_value());
  EXPECT_FALSE(std::get<3>(got).has_value());
  // With no matching row mustFirst throws NotFound and never calls the row callback.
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
    // The same SQL text runs on the same connection while the outer loop is halfway. If both
    // shared one prepared statement, the inner run would reset it and the outer loop would lose
    // its place.
    lease->each("SELECT key FROM settings ORDER BY key", [](const Row&) {});
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(DatabaseTest, PoolNeverOpensMoreThanFourConnections) {
  std::vector<Lease> held;
  // Takes all four connections and keeps them, so the pool has nothing left to hand out.
  for (int i = 0; i < 4; ++i) held.push_back(database->acquire());
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    auto lease = database->acquire();
    got = true;
  });
  // A fifth request waits for a connection to come back instead of opening one.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // A slow machine can delay the waiter but not make this check fail wrongly, since the flag stays
  // false until a lease is given.
  EXPECT_FALSE(got.load());
  // Destroying one lease returns its connection. This has to come before the join, which would
  // otherwise wait forever.
  held.pop_back();
  waiter.join();
  EXPECT_TRUE(got.load());
}

TEST_F(DatabaseTest, ConcurrentWritersAreSerialisedNotLost) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // i is captured by value because the loop goes on changing it. Keys such as "2-17" are unique
    // per thread and round, so a lost write cannot pass as a key clash.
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
  // 4 threads times 25 inserts.
  EXPECT_EQ(database->acquire()->scalar("SELECT count(*) FROM settings"), 100);
}

TEST_F(DatabaseTest, GroupedWritesFromManyThreadsAllCommitAndMixWithTransactions) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      // Rounds 0, 5, 10 and 15 use a plain transaction, the other 16 use grouped. Sixteen threads
      // compete for four connections throughout.
      for (int j = 0; j < 20; ++j) {
        const std::string key = std::to_string(i) + "-" + std::to_string(j);
        // The count runs in the same body as the insert, so its result, 1, must find its way back
        // to the caller whose row it counted.
        const auto insert = [&](Connection& c) {
          c.exec("INSERT INTO settings (key, value) VALUES (?, ?)", key, "v");
          return c.scalar("SELECT count(*) FROM settings WHERE key = ?", key);
        };
        // Every returned call sees its own row; a plain transaction now and then must queue
        // with the groups, not meet them in the busy handler.
        EXPECT_EQ(j % 5 == 0 ? database->transaction(insert) : database->grouped(insert), 1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(database->acquire()->scalar("SELECT count(*) FROM settings"), 320);
}

// A caller whose work fails gets its own error and leaves no row; the callers committed in the
// same group keep theirs. The first caller holds the commit long enough for the others to queue
// behind it, so they share the next one.
TEST_F(DatabaseTest, AFailingGroupedCallUndoesOnlyItsOwnWrites) {
  std::atomic<bool> leaderIn{false};
  std::thread leader([&] {
    database->grouped([&](Connection& c) {
      // Set inside the body, so the other threads start once the leader's group is already under
      // way.
      leaderIn = true;
      c.exec("INSERT INTO settings (key, value) VALUES ('leader', 'v')");
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    });
  });
  while (!leaderIn) std::this_thread::yield();
  std::vector<std::thread> others;
  std::atomic<int> failures{0};
  for (int i = 0; i < 6; ++i) {
    others.emplace_back([&, i] {
      try {
        database->grouped([&](Connection& c) {
          c.exec("INSERT INTO settings (key, value) VALUES (?, 'v')", "k" + std::to_string(i));
          // i = 1, 3 and 5 fail after their own row went in. A rollback of the whole group would
          // also lose k0, k2 and k4; no rollback at all would leave k1, k3 and k5.
          if (i % 2 == 1) {
            // A constraint error after a successful write, as a caller that half-failed.
            c.exec("INSERT INTO settings (key, value) VALUES ('leader', 'again')");
          }
        });
      } catch (const Error& e) {
        EXPECT_TRUE(e.isUniqueViolation()) << e.what();
        ++failures;
      }
    });
  }
  leader.join();
  for (auto& t : others) t.join();
  EXPECT_EQ(failures, 3);
  auto lease = database->acquire();
  EXPECT_EQ(lease->scalar("SELECT count(*) FROM settings WHERE key IN ('k0', 'k2', 'k4')"), 3);
  EXPECT_EQ(lease->scalar("SELECT count(*) FROM settings WHERE key IN ('k1', 'k3', 'k5')"), 0);
  EXPECT_EQ(lease->scalar("SELECT count(*) FROM settings WHERE key = 'leader'"), 1);
}

// Each way the file can stop being the one the service writes to, and the way back.
TEST_F(DatabaseTest, PingFailsWhileTheFileIsGoneReplacedOrReadOnly) {
  if (onPostgres()) GTEST_SKIP() << "a check of the SQLite file";
  namespace fs = std::filesystem;
  const std::string db = cfg.DataDir + "/veridy.db";
  // The cases share one database and run in order, so each undo must bring back the original file
  // before the next harm.
  const struct {
    const char* name;
    std::function<void()> harm;
    std::function<void()> undo;
  } cases[] = {
      {"removed", [&] { fs::rename(db, db + ".away"); }, [&] { fs::rename(db + ".away", db); }},
      {"replaced by a copy",
       [&] {
         // The copy has the same bytes but is another file, so comparing contents would not notice
         // it. The undo renames the original over the copy.
         fs::rename(db, db + ".away");
         fs::copy_file(db + ".away", db);
       },
       [&] { fs::rename(db + ".away", db); }},
      {"file read-only", [&] { fs::permissions(db, fs::perms::owner_read); },
       [&] { fs::permissions(db, fs::perms::owner_read | fs::perms::owner_write); }},
      {"directory read-only",
       [&] { fs::permissions(cfg.DataDir, fs::perms::owner_read | fs::perms::owner_exec); },
       [&] { fs::permissions(cfg.DataDir, fs::perms::owner_all); }},
  };
  ASSERT_TRUE(database->ping());
  for (const auto& c : cases) {
    c.harm();
    // EXPECT and not ASSERT, so that the undo still runs after a failure.
    EXPECT_FALSE(database->ping()) << c.name;
    c.undo();
    EXPECT_TRUE(database->ping()) << c.name;
  }
}

// A connection keeps writing to a file that was deleted under it, so without a check every
// write would "succeed" into a file nobody will ever open again.
TEST_F(DatabaseTest, WritesFailOnceTheFileIsRemovedOrReplaced) {
  if (onPostgres()) GTEST_SKIP() << "a check of the SQLite file";
  const std::string db = cfg.DataDir + "/veridy.db";
  // Leased before the rename: the open descriptor follows the file, not its name.
  auto lease = database->acquire();
  lease->exec("INSERT INTO settings (key, value) VALUES ('before', '1')");
  std::filesystem::rename(db, db + ".away");
  try {
    lease->exec("INSERT INTO settings (key, value) VALUES ('after', '1')");
    FAIL() << "a write to a removed database file succeeded";
  } catch (const Error& e) {
    // A caller must not mistake a lost file for a conflict in its own data. The message names the
    // path instead.
    EXPECT_FALSE(e.isConstraint()) << e.what();
    EXPECT_NE(std::string(e.what()).find(db), std::string::npos) << e.what();
  }
  // Runs on a second connection, as the first is still leased.
  EXPECT_THROW(database->transaction([](Connection& c) {
    c.exec("INSERT INTO settings (key, value) VALUES ('tx', '1')");
  }),
               Error);
  // Reads still work, and the refused writes left nothing behind.
  EXPECT_EQ(lease->scalar("SELECT count(*) FROM settings"), 1);
  // The same file returns under its old name, so the connection opened before the loss can go on
  // writing.
  std::filesystem::rename(db + ".away", db);
  EXPECT_NO_THROW(lease->exec("INSERT INTO settings (key, value) VALUES ('back', '1')"));
}

// A full disk is simulated with the page limit, which fails writes with the same error.
TEST_F(DatabaseTest, PingFailsAfterAWriteRanOutOfSpaceUntilTheNextWriteSucceeds) {
  if (onPostgres()) GTEST_SKIP() << "a check of the SQLite file";
  // The limit is a setting of one connection, so each step sets it on the one it uses.
  const auto limitTo = [](Connection& c, std::int64_t pages) {
    c.execScript("PRAGMA max_page_count = " + std::to_string(pages));
  };
  const std::string big(1 << 20, 'x');
  {
    auto lease = database->acquire();
    // Capping at the current size forbids growth, and the 1 MiB value needs many new pages.
    limitTo(*lease, lease->scalar("PRAGMA page_count"));
    try {
      lease->exec("INSERT INTO settings (key, value) VALUES ('big', ?)", big);
      FAIL() << "the page limit did not stop the write";
    } catch (const Error& e) {
      // SQLite keeps the primary result code in the low byte and details above it: 2067 & 0xFF is
      // 19. The mask accepts extended variants too.
      EXPECT_EQ(e.code() & 0xFF, db::Error::kFull) << e.what();
    }
    // Asked twice, as the remembered write failure must survive a ping that itself succeeds in
    // reading.
    EXPECT_FALSE(database->ping());
    EXPECT_FALSE(database->ping()) << "reads alone cleared the failure";
    limitTo(*lease, 1073741823);
    lease->exec("INSERT INTO settings (key, value) VALUES ('small', '1')");
    EXPECT_TRUE(database->ping());
  }
  // The same inside a transaction: the failed commit marks it, a committed one clears it.
  EXPECT_THROW(database->transaction([&](Connection& c) {
    limitTo(c, c.scalar("PRAGMA page_count"));
    c.exec("INSERT INTO settings (key, value) VALUES ('big', ?)", big);
  }),
               Error);
  EXPECT_FALSE(database->ping());
  // This may get a connection still capped by an earlier step, so the cap is raised before the
  // insert.
  database->transaction([&](Connection& c) {
    limitTo(c, 1073741823);
    c.exec("INSERT INTO settings (key) VALUES ('tx')");
  });
  EXPECT_TRUE(database->ping());
}

TEST(BeforeCreateTest, AssignsIdentifierAndTimesOnlyWhenUnset) {
  const base::Time now = base::Now();
  BaseModel fresh;
  BeforeCreate(fresh, now);
  // 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(fresh.ID.size(), 36u);
  EXPECT_EQ(fresh.CreatedAt, now);
  // The all-zero identifier counts as unset, just like an empty one, and is replaced.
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
  // Long enough to hold a database header but without SQLite's signature, so opening must fail
  // rather than treat the file as new.
  const std::string junk(4096, 'x');
  testing::WriteFile(cfg.DataDir + "/veridy.db", junk);
  try {
    Open(cfg);
    FAIL() << "expected an error";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "open database: file is not a database");
  }
  // Neither a header nor a truncation may touch a file that was refused.
  EXPECT_EQ(testing::ReadFile(cfg.DataDir + "/veridy.db"), junk);
}


TEST(OpenTest, ReadOnlyOrVanishedDatabaseFailsTheStartNamingThePath) {
  namespace fs = std::filesystem;
  TempDir dir;
  config::Config cfg;
  cfg.DataDir = dir.file("data");
  const std::string db = cfg.DataDir + "/veridy.db";
  // Both temporaries die at the end of this statement, so the lease and the handle are gone before
  // the permissions change. The table marks this file for the last check.
  Open(cfg)->acquire()->exec("CREATE TABLE kept (x)");  // a first start creates it

  // An unexpected success gives an empty string, which matches none of the messages below.
  const auto openError = [&]() -> std::string {
    try {
      Open(cfg);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  };
  fs::permissions(db, fs::perms::owner_read);
  EXPECT_EQ(openError(), "open database: " + db + " is read-only");
  fs::permissions(db, fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(cfg.DataDir, fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_EQ(openError(), "open database: directory " + cfg.DataDir + " is read-only");
  // Must precede the rename, which needs write permission on the directory.
  fs::permissions(cfg.DataDir, fs::perms::owner_all);

  fs::rename(db, dir.file("away.db"));
  const std::string err = openError();
  EXPECT_TRUE(err.starts_with("open database: " + db + " is missing")) << err;
  // The same call created the file on the first start, so it has to tell a lost database from a
  // new installation.
  EXPECT_FALSE(fs::exists(db)) << "an empty database replaced the lost one";

  fs::rename(dir.file("away.db"), db);
  EXPECT_EQ(Open(cfg)->acquire()->scalar("SELECT count(*) FROM sqlite_master WHERE name = 'kept'"), 1);
}

}  // namespace
}  // namespace veridy::db
