/*
 * Wraps one sqlite3 connection and its prepared statements behind the Driver and Statement
 * interfaces, and watches the file that connection was opened on. Statements borrow the driver's
 * handle, and a failed step or prepare goes back through the driver's fail() and raise(), which
 * turn it into an Error. With a FileWatch, the commit hook asks it before a commit whether the
 * path still leads to the pinned file, while raise() and noteCommitted() tell it when space ran
 * out and when a write went through again. Connections are opened without SQLite's own mutex, so
 * apart from interrupt() one connection and its statements must not be used by two threads at
 * once.
 */
#include "db/sqlite_driver.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/uuid.h"

namespace veridy::db {

namespace {

constexpr int kBusyTimeoutMs = 5000;

bool writable(const std::string& path, const struct stat& st) {
  return ::access(path.c_str(), W_OK) == 0 && (st.st_mode & S_IWUSR) != 0;
}

// Works on the text alone: "data/app.db" gives "data", "/app.db" gives "/" and not an empty
// string, and a bare "app.db" gives ".".
std::string directoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// uuid_v4(): the statements that make ids in SQL spell them the same way on both engines.
void uuidV4(sqlite3_context* ctx, int, sqlite3_value**) {
  // An exception must not unwind through SQLite's C frames, so a failure becomes an SQL error of
  // the calling statement.
  try {
    const std::string id = base::NewUUID();
    sqlite3_result_text(ctx, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
  } catch (const std::exception& e) {
    sqlite3_result_error(ctx, e.what(), -1);
  }
}

class SQLiteDriver;

// Owns its sqlite3_stmt but only refers to the driver, which must still exist whenever step()
// runs. Parameter indexes go to SQLite unchanged and start at 1; column indexes start at 0.
class SQLiteStatement final : public Statement {
 public:
  SQLiteStatement(SQLiteDriver& conn, sqlite3_stmt* stmt) : conn_(conn), stmt_(stmt) {}
  ~SQLiteStatement() override { sqlite3_finalize(stmt_); }

  void bindNull(int idx) override { sqlite3_bind_null(stmt_, idx); }
  void bindText(int idx, std::string_view v) override {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's view may end before the
    // statement is stepped.
    sqlite3_bind_text64(stmt_, idx, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  }
  void bindInt(int idx, std::int64_t v) override { sqlite3_bind_int64(stmt_, idx, v); }
  void bindReal(int idx, double v) override { sqlite3_bind_double(stmt_, idx, v); }
  bool step() override;
  // SQLite keeps this count per connection, not per statement: read it before another write runs
  // on the same connection.
  std::int64_t changes() const override { return sqlite3_changes64(sqlite3_db_handle(stmt_)); }
  void reset() override {
    // The result is ignored because sqlite3_reset repeats the error of the last step, which step()
    // has already thrown. Bindings survive a reset, so they are cleared separately and an unbound
    // parameter is NULL on the next run.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  bool busy() const override { return sqlite3_stmt_busy(stmt_) != 0; }

  bool isNull(int col) const override { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
  std::string text(int col) const override {
    // The text is fetched before its length because this call may convert the value, and the byte
    // count has to be that of the converted text. SQL NULL comes back as an empty string; isNull()
    // tells the two apart.
    const auto* p = sqlite3_column_text(stmt_, col);
    if (p == nullptr) return {};
    return std::string(reinterpret_cast<const char*>(p),
                       static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
  }
  std::int64_t int64(int col) const override { return sqlite3_column_int64(stmt_, col); }
  double real(int col) const override { return sqlite3_column_double(stmt_, col); }

 private:
  SQLiteDriver& conn_;
  sqlite3_stmt* stmt_;
};

class SQLiteDriver final : public Driver {
 public:
  SQLiteDriver(const std::string& path, bool readOnly, FileWatch* watch) : watch_(watch) {
    const int flags = readOnly ? SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX
                               : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    const int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
    // A failed open usually still yields a handle, which holds the message and must be closed
    // here: the destructor does not run for a constructor that throws.
    if (rc != SQLITE_OK) {
      std::string msg = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
      sqlite3_close_v2(db_);
      db_ = nullptr;
      throw Error(msg, rc);
    }
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    sqlite3_create_function_v2(db_, "uuid_v4", 0, SQLITE_UTF8, nullptr, &uuidV4, nullptr, nullptr,
                               nullptr);
    if (watch_ != nullptr) sqlite3_commit_hook(db_, &SQLiteDriver::onCommit, this);
    try {
      // The file's first read happens here, so a file that is not a database fails now.
      // A page cache of 16 MiB per connection (a bound, not an allocation) keeps the aggregate
      // queries of large back offices off the disk.
      // synchronous=FULL is said, not assumed: a commit that returned is on disk, which is what
      // an answered acknowledgment promises.
      if (readOnly) {
        // Just the settings of the connection itself: switching the journal mode could write to
        // the file.
        execScript("PRAGMA foreign_keys=ON; PRAGMA cache_size=-16384;");
      } else {
        execScript(
            "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON; "
            "PRAGMA cache_size=-16384;");
      }
    } catch (...) {
      sqlite3_close_v2(db_);
      db_ = nullptr;
      throw;
    }
  }
  ~SQLiteDriver() override {
    if (db_ != nullptr) sqlite3_close_v2(db_);
  }

  Engine engine() const override { return Engine::kSQLite; }

  void execScript(std::string_view sql) override {
    // sqlite3_exec needs text ending in a NUL, which a string_view does not promise.
    const std::string text(sql);
    char* err = nullptr;
    const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
      std::string msg = err != nullptr ? err : sqlite3_errstr(rc);
      sqlite3_free(err);
      raise(msg, sqlite3_extended_errcode(db_));
    }
  }

  std::unique_ptr<Statement> prepare(std::string_view sql) override {
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                      SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK) fail(rc);
    return std::make_unique<SQLiteStatement>(*this, stmt);
  }

  bool inTransaction() const override { return sqlite3_get_autocommit(db_) == 0; }
  // Takes the write lock at once, so waiting for another writer happens here and not at the first
  // write, after reads have already been made.
  void beginWrite() override { execScript("BEGIN IMMEDIATE"); }
  void beginRead() override { execScript("BEGIN"); }
  void commit() override { execScript("COMMIT"); }
  void interrupt() override { sqlite3_interrupt(db_); }
  void noteCommitted() override {
    if (watch_ != nullptr) watch_->noteFull(false);
  }

  // Must run before any other call on the connection, which would overwrite the message and code
  // it reads.
  [[noreturn]] void fail(int rc) {
    const int extended = sqlite3_extended_errcode(db_);
    raise(sqlite3_errmsg(db_), extended != 0 ? extended : rc);
  }

  sqlite3* db() const { return db_; }

 private:
  // Runs before every commit of a write transaction, autocommitted statements included; a
  // non-zero answer turns the commit into a rollback. One stat() per write.
  static int onCommit(void* self) {
    auto* conn = static_cast<SQLiteDriver*>(self);
    // The hook can answer only with a number, so the reason is kept for raise(). Before the watch
    // is pinned, moved() is empty and commits go through.
    conn->refusedCommit_ = conn->watch_->moved();
    return conn->refusedCommit_.empty() ? 0 : 1;
  }

  [[noreturn]] void raise(const std::string& message, int code) {
    if (code == SQLITE_CONSTRAINT_COMMITHOOK && !refusedCommit_.empty()) {
      // Not a constraint of the data: report it as the engine reports a moved file.
      std::string why = std::move(refusedCommit_);
      refusedCommit_.clear();
      throw Error(why + "; the write was not saved", SQLITE_READONLY_DBMOVED);
    }
    // The low byte of an extended code is the plain one, so every variant of SQLITE_FULL is
    // recognised.
    if (watch_ != nullptr && (code & 0xFF) == SQLITE_FULL) watch_->noteFull(true);
    throw Error(message, code);
  }

  sqlite3* db_ = nullptr;
  FileWatch* watch_ = nullptr;
  std::string refusedCommit_;  // why the commit hook refused the last commit
};

bool SQLiteStatement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) {
    // Inside an explicit transaction autocommit is off and the write is not yet committed, so it
    // does not count as a success here.
    if (sqlite3_stmt_readonly(stmt_) == 0 && sqlite3_get_autocommit(conn_.db()) != 0) {
      conn_.noteCommitted();
    }
    return false;
  }
  conn_.fail(rc);
}

}  // namespace

// ---- FileWatch -----------------------------------------------------------------------------

void FileWatch::pin() {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) return;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  // Stored last, with release order, so that a thread which sees the flag in moved() also sees the
  // device and inode written above.
  pinned_.store(true, std::memory_order_release);
}

std::string FileWatch::moved() const {
  if (!pinned_.load(std::memory_order_acquire)) return {};
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) return "database file " + path_ + " was removed";
  if (st.st_dev != dev_ || st.st_ino != ino_) return "database file " + path_ + " was replaced";
  return {};
}

std::string FileWatch::problem() const {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) return "database file " + path_ + " is missing";
  if (std::string m = moved(); !m.empty()) return m;
  if (!writable(path_, st)) return "database file " + path_ + " is read-only";
  const std::string dir = directoryOf(path_);
  struct stat dst {};
  // SQLite creates its -wal and -shm files beside the database, so a writable file in a read-only
  // directory is not enough.
  if (::stat(dir.c_str(), &dst) != 0 || !writable(dir, dst)) {
    return "database directory " + dir + " is read-only";
  }
  if (full_.load(std::memory_order_relaxed))
    return "the last write failed: database or disk is full";
  return {};
}

bool Writable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && writable(path, st);
}

std::unique_ptr<Driver> OpenSQLite(const std::string& path, bool readOnly, FileWatch* watch) {
  return std::make_unique<SQLiteDriver>(path, readOnly, watch);
}

}  // namespace veridy::db
