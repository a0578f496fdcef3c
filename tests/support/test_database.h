#pragma once
// The database a test works on. The PostgreSQL run of the tests: ctest starts a throw-away cluster
// (tests/support/pg-cluster) and runs the suites that take part a second time with
// VERIDY_TEST_POSTGRES naming it. Each test then gets a database of its own on that cluster,
// dropped when the test ends.

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "config/config.h"
#include "db/database.h"
#include "db/migrate.h"
#include "db/postgres_driver.h"
#include "support/tempdir.h"

namespace veridy::testing {

// The cluster's address (its maintenance database), when this is the PostgreSQL run.
inline std::optional<std::string> PostgresCluster() {
  const char* url = std::getenv("VERIDY_TEST_POSTGRES");
  if (url == nullptr || *url == '\0') return std::nullopt;
  return std::string(url);
}

class ScratchPostgres {
 public:
  explicit ScratchPostgres(std::string cluster) : cluster_(std::move(cluster)) {
    static std::atomic<int> made{0};
    name_ = "t" + std::to_string(::getpid()) + "_" + std::to_string(made++) + "_" +
            std::to_string(std::random_device{}() % 100000);
    admin().execScript("CREATE DATABASE " + name_);
    url_ = cluster_;
    const auto slash = url_.find("/postgres");
    url_.replace(slash, 9, "/" + name_);
  }
  ~ScratchPostgres() {
    try {
      admin().execScript("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    } catch (const std::exception&) {
      // The cluster goes away at the end of the run anyway.
    }
  }
  ScratchPostgres(const ScratchPostgres&) = delete;
  ScratchPostgres& operator=(const ScratchPostgres&) = delete;

  const std::string& url() const { return url_; }
  const std::string& name() const { return name_; }

 private:
  db::Connection admin() const { return db::Connection(db::OpenPostgres(cluster_)); }

  std::string cluster_;
  std::string name_;
  std::string url_;
};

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

// A trigger a test puts in to stage a failure or a race, on either engine. `timing` is like
// "BEFORE INSERT ON settings", `condition` empty or an expression over NEW or OLD, and `action`
//   "refuse:<message>"  fails the statement with the message,
//   "skip"              leaves the row alone and lets the statement go on,
//   anything else       a statement run before the row's own change.
inline void StageTrigger(db::Connection& c, const std::string& name, const std::string& timing,
                         const std::string& condition, const std::string& action) {
  const bool refuse = action.rfind("refuse:", 0) == 0;
  const std::string message = refuse ? action.substr(7) : "";
  if (c.engine() == db::Engine::kSQLite) {
    const std::string body = refuse             ? "SELECT RAISE(ABORT, '" + message + "');"
                             : action == "skip" ? "SELECT RAISE(IGNORE);"
                                                : action + ";";
    c.execScript("CREATE TRIGGER " + name + " " + timing +
                 (condition.empty() ? "" : " WHEN " + condition) + " BEGIN " + body + " END");
    return;
  }
  const std::string body =
      refuse             ? "RAISE EXCEPTION '" + message + "';"
      : action == "skip" ? "RETURN NULL;"
                         : action + "; IF TG_OP = 'DELETE' THEN RETURN OLD; END IF; RETURN NEW;";
  c.execScript("CREATE FUNCTION staged_" + name +
               "() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN " + body +
               " END $$; CREATE TRIGGER " + name + " " + timing + " FOR EACH ROW" +
               (condition.empty() ? "" : " WHEN (" + condition + ")") +
               " EXECUTE FUNCTION staged_" + name + "()");
}

inline void DropStagedTrigger(db::Connection& c, const std::string& name) {
  c.execScript(c.engine() == db::Engine::kSQLite ? "DROP TRIGGER " + name
                                                 : "DROP FUNCTION staged_" + name + "() CASCADE");
}

}  // namespace veridy::testing
