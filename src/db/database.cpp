#include "db/database.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "base/log.h"

namespace veridy::db {

using namespace std::chrono;

namespace {

constexpr auto kSlowStatement = milliseconds(200);
constexpr int kBusyTimeoutMs = 5000;

// The record layer's diagnostics: failed and slow statements, on standard output.
void diagnose(std::string_view what, std::string_view sql, steady_clock::duration took,
              std::int64_t rows) {
  const double ms = duration<double, std::milli>(took).count();
  const std::string line = base::FormatLocalRFC3339Millis(base::Now()) + " db: " +
                           std::string(what) + " [" + std::to_string(ms).substr(0, 8) +
                           "ms] [rows:" + std::to_string(rows) + "] " + std::string(sql) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

// ---- Row -----------------------------------------------------------------------------------

std::string Row::text(int col) const {
  const auto* p = sqlite3_column_text(stmt_, col);
  if (p == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(p),
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::optional<std::string> Row::optText(int col) const {
  if (isNull(col)) return std::nullopt;
  return text(col);
}

base::Time Row::time(int col) const { return optTime(col).value_or(base::Time{}); }

std::optional<base::Time> Row::optTime(int col) const {
  if (isNull(col)) return std::nullopt;
  return base::ParseDBTime(text(col));
}

// ---- Query ---------------------------------------------------------------------------------

Query::Query(Connection& conn, sqlite3_stmt* stmt, const std::string& sql, bool owned)
    : conn_(conn), stmt_(stmt), sql_(sql), started_(steady_clock::now()), owned_(owned) {}

Query::~Query() {
  const auto took = steady_clock::now() - started_;
  if (!failed_ && took > kSlowStatement) diagnose("slow statement", sql_, took, rows_);
  if (owned_) {
    sqlite3_finalize(stmt_);
    return;
  }
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

void Query::bind(int idx, Null) { sqlite3_bind_null(stmt_, idx); }

void Query::bind(int idx, std::string_view v) {
  sqlite3_bind_text64(stmt_, idx, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

void Query::bind(int idx, std::int64_t v) { sqlite3_bind_int64(stmt_, idx, v); }

void Query::bind(int idx, double v) { sqlite3_bind_double(stmt_, idx, v); }

void Query::bind(int idx, base::Time v) { bind(idx, base::FormatDBTime(v)); }

bool Query::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) {
    ++rows_;
    return true;
  }
  if (rc == SQLITE_DONE) return false;
  failed_ = true;
  diagnose(sqlite3_errmsg(conn_.raw()), sql_, steady_clock::now() - started_, rows_);
  conn_.fail(sql_, rc);
}

// ---- Connection ----------------------------------------------------------------------------

Connection::Connection(const std::string& path, int flags) : openedAt_(steady_clock::now()) {
  const int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw Error(msg, rc);
  }
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  try {
    // The file's first read happens here, so a file that is not a database fails now.
    // A page cache of 16 MiB per connection (a bound, not an allocation) keeps the aggregate
    // queries of large back offices off the disk.
    execScript("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON; PRAGMA cache_size=-16384;");
  } catch (...) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw;
  }
}

Connection::~Connection() {
  for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

void Connection::execScript(std::string_view sql) {
  const std::string text(sql);
  const auto started = steady_clock::now();
  char* err = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err != nullptr ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    diagnose(msg, sql, steady_clock::now() - started, 0);
    throw Error(msg, sqlite3_extended_errcode(db_));
  }
}

Connection::Prepared Connection::prepare(std::string_view sql) {
  auto it = statements_.find(std::string(sql));
  if (it != statements_.end() && sqlite3_stmt_busy(it->second) == 0) {
    return {it->second, &it->first, false};
  }
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                    SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    diagnose(sqlite3_errmsg(db_), sql, {}, 0);
    fail(sql, rc);
  }
  if (it != statements_.end()) return {stmt, &it->first, true};
  it = statements_.emplace(std::string(sql), stmt).first;
  return {stmt, &it->first, false};
}

void Connection::fail(std::string_view, int rc) {
  const int extended = sqlite3_extended_errcode(db_);
  throw Error(sqlite3_errmsg(db_), extended != 0 ? extended : rc);
}

void Connection::reportNotFound(std::string_view sql) {
  diagnose("record not found", sql, {}, 0);
}

// ---- Lease and Tx --------------------------------------------------------------------------

Lease::Lease(Database* owner, std::unique_ptr<Connection> conn)
    : owner_(owner), conn_(std::move(conn)) {}

Lease::Lease(Lease&& other) noexcept : owner_(other.owner_), conn_(std::move(other.conn_)) {}

Lease::~Lease() {
  if (conn_) owner_->release(std::move(conn_));
}

Tx::Tx(Lease lease, std::unique_lock<std::mutex> writer)
    : lease_(std::move(lease)), writer_(std::move(writer)) {
  lease_->execScript("BEGIN IMMEDIATE");
}

Tx::~Tx() {
  if (done_) return;
  try {
    lease_->execScript("ROLLBACK");
  } catch (const std::exception& e) {
    // The engine may already have rolled back (for example after an interrupt).
    log::Warn("transaction rollback failed", {{"error", e}});
  }
}

void Tx::commit() {
  lease_->execScript("COMMIT");
  done_ = true;
}

// ---- Database ------------------------------------------------------------------------------

Database::Database(std::string path, PoolSettings pool) : path_(std::move(path)), pool_(pool) {}

Database::~Database() { close(); }

std::unique_ptr<Connection> Database::openConnection() {
  return std::make_unique<Connection>(
      path_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
}

Lease Database::acquire() {
  std::unique_lock lock(mu_);
  while (true) {
    if (closed_) throw Error("sql: database is closed", SQLITE_MISUSE);
    while (!idle_.empty()) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      if (steady_clock::now() - conn->openedAt() > pool_.maxLifetime) {
        --open_;
        continue;  // retired: destroyed here, a fresh one is opened below
      }
      leased_.push_back(conn.get());
      return Lease(this, std::move(conn));
    }
    if (open_ < pool_.maxOpen) {
      ++open_;
      lock.unlock();
      std::unique_ptr<Connection> conn;
      try {
        conn = openConnection();
      } catch (...) {
        lock.lock();
        --open_;
        available_.notify_one();
        throw;
      }
      lock.lock();
      leased_.push_back(conn.get());
      return Lease(this, std::move(conn));
    }
    available_.wait(lock);
  }
}

void Database::release(std::unique_ptr<Connection> conn) {
  std::lock_guard lock(mu_);
  std::erase(leased_, conn.get());
  if (closed_ || static_cast<int>(idle_.size()) >= pool_.maxIdle ||
      steady_clock::now() - conn->openedAt() > pool_.maxLifetime) {
    --open_;
  } else {
    idle_.push_back(std::move(conn));
  }
  available_.notify_one();
}

bool Database::ping() {
  try {
    // A connection keeps working on a file that was deleted under it, so look for the file too;
    // reading the schema needs the file's lock, so a locked database fails here as well.
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) return false;
    auto lease = acquire();
    lease->scalar("SELECT count(*) FROM sqlite_master");
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void Database::interruptAll() {
  std::lock_guard lock(mu_);
  for (Connection* c : leased_) sqlite3_interrupt(c->raw());
}

void Database::close() {
  std::vector<std::unique_ptr<Connection>> closing;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    open_ -= static_cast<int>(idle_.size());
    closing.swap(idle_);
  }
  available_.notify_all();
}

// ---- Open ----------------------------------------------------------------------------------

std::shared_ptr<Database> Open(const config::Config& config) {
  config::EnsureDataDirectories(config.DataDir);
  const std::string path = config.DataDir + "/veridy.db";
  struct stat st {};
  const bool existed = ::stat(path.c_str(), &st) == 0;

  auto database = std::make_shared<Database>(path, PoolSettings{});
  try {
    // Opening the first connection creates the file if needed and checks that it is usable.
    database->acquire();
  } catch (const std::exception&) {
    base::RethrowWrapped("open database");
  }

  for (const std::string& file : {path, path + "-wal", path + "-shm"}) {
    if (::chmod(file.c_str(), 0600) != 0 && errno != ENOENT) {
      throw base::Error("restrict database permissions: " +
                        base::PathErrorText("chmod", file, errno));
    }
  }
  if (!existed) log::Info("created new database", {{"path", path}});
  return database;
}

}  // namespace veridy::db
