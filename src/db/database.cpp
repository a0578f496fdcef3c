#include "db/database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Whether the service may write to the file or directory: the system says so, and the owner's
// write bit is set. The bit counts even for a superuser, whom the system lets write anyway,
// because clearing it is how an operator marks a database read-only.
bool writable(const std::string& path, const struct stat& st) {
  return ::access(path.c_str(), W_OK) == 0 && (st.st_mode & S_IWUSR) != 0;
}

std::string directoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

// ---- FileWatch -----------------------------------------------------------------------------

void FileWatch::pin() {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) return;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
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
  if (::stat(dir.c_str(), &dst) != 0 || !writable(dir, dst)) {
    return "database directory " + dir + " is read-only";
  }
  if (full_.load(std::memory_order_relaxed)) return "the last write failed: database or disk is full";
  return {};
}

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
  if (!failed_ && took > kSlowStatement && !conn_.readOnly()) diagnose("slow statement", sql_, took, rows_);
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
  if (rc == SQLITE_DONE) {
    if (sqlite3_stmt_readonly(stmt_) == 0 && sqlite3_get_autocommit(conn_.raw()) != 0) {
      conn_.noteCommitted();
    }
    return false;
  }
  failed_ = true;
  if (!conn_.readOnly()) diagnose(sqlite3_errmsg(conn_.raw()), sql_, steady_clock::now() - started_, rows_);
  conn_.fail(sql_, rc);
}

// ---- Connection ----------------------------------------------------------------------------

Connection::Connection(const std::string& path, int flags, FileWatch* watch)
    : openedAt_(steady_clock::now()), watch_(watch), readOnly_((flags & SQLITE_OPEN_READONLY) != 0) {
  const int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw Error(msg, rc);
  }
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  if (watch_ != nullptr) sqlite3_commit_hook(db_, &Connection::onCommit, this);
  try {
    // The file's first read happens here, so a file that is not a database fails now.
    // A page cache of 16 MiB per connection (a bound, not an allocation) keeps the aggregate
    // queries of large back offices off the disk.
    // synchronous=FULL is said, not assumed: a commit that returned is on disk, which is what
    // an answered acknowledgment promises.
    // A read-only connection (the command-line checks) changes nothing about the file.
    if ((flags & SQLITE_OPEN_READONLY) != 0) {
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
    if (!readOnly_) diagnose(msg, sql, steady_clock::now() - started, 0);
    raise(msg, sqlite3_extended_errcode(db_));
  }
}

// Runs before every commit of a write transaction, autocommitted statements included; a
// non-zero answer turns the commit into a rollback. One stat() per write.
int Connection::onCommit(void* self) {
  auto* conn = static_cast<Connection*>(self);
  conn->refusedCommit_ = conn->watch_->moved();
  return conn->refusedCommit_.empty() ? 0 : 1;
}

void Connection::noteCommitted() {
  if (watch_ != nullptr) watch_->noteFull(false);
}

void Connection::raise(const std::string& message, int code) {
  if (code == SQLITE_CONSTRAINT_COMMITHOOK && !refusedCommit_.empty()) {
    // Not a constraint of the data: report it as the engine reports a moved file.
    std::string why = std::move(refusedCommit_);
    refusedCommit_.clear();
    throw Error(why + "; the write was not saved", SQLITE_READONLY_DBMOVED);
  }
  if (watch_ != nullptr && (code & 0xFF) == SQLITE_FULL) watch_->noteFull(true);
  throw Error(message, code);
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
    if (!readOnly_) diagnose(sqlite3_errmsg(db_), sql, {}, 0);
    fail(sql, rc);
  }
  if (it != statements_.end()) return {stmt, &it->first, true};
  it = statements_.emplace(std::string(sql), stmt).first;
  return {stmt, &it->first, false};
}

void Connection::fail(std::string_view, int rc) {
  const int extended = sqlite3_extended_errcode(db_);
  raise(sqlite3_errmsg(db_), extended != 0 ? extended : rc);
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
  // After a refused commit or an I/O error the engine has already rolled back.
  if (done_ || !lease_->inTransaction()) return;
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
  lease_->noteCommitted();
}

// ---- Database ------------------------------------------------------------------------------

void Database::commit(Tx& tx, std::size_t writes) {
  if (!commitObserver_) {
    tx.commit();
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  tx.commit();
  commitObserver_(std::chrono::steady_clock::now() - start, writes);
}

void Database::runGrouped(GroupJob& job) {
  const QueuedWrite queued(writeQueue_);
  std::unique_lock lock(groupMu_);
  groupQueue_.push_back(&job);
  while (!job.done) {
    if (groupLeader_) {
      groupDone_.wait(lock);
      continue;
    }
    // Nobody is committing: this caller commits everything queued, its own job included.
    groupLeader_ = true;
    std::vector<GroupJob*> batch;
    batch.swap(groupQueue_);
    lock.unlock();
    commitGroup(batch);
    lock.lock();
    for (GroupJob* j : batch) j->done = true;
    groupLeader_ = false;
    groupDone_.notify_all();
  }
  if (job.error) std::rethrow_exception(job.error);
}

void Database::commitGroup(const std::vector<GroupJob*>& batch) noexcept {
  try {
    std::unique_lock writer(writeMu_);
    Tx tx(acquire(), std::move(writer));
    for (GroupJob* member : batch) {
      GroupJob& job = *member;
      tx->execScript("SAVEPOINT grouped");
      try {
        job.run(tx.conn());
        tx->execScript("RELEASE grouped");
      } catch (...) {
        job.error = std::current_exception();
        // An error that ended the whole transaction takes the rest of the group with it.
        if (!tx->inTransaction()) throw;
        tx->execScript("ROLLBACK TO grouped");
        tx->execScript("RELEASE grouped");
      }
    }
    commit(tx, batch.size());
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    for (GroupJob* job : batch) {
      if (!job->error) job->error = error;
    }
  }
}

Database::Database(std::string path, PoolSettings pool)
    : path_(std::move(path)), pool_(pool), watch_(path_) {}

Database::~Database() { close(); }

std::unique_ptr<Connection> Database::openConnection() {
  return std::make_unique<Connection>(
      path_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, &watch_);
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
  // A connection keeps working on a file that was deleted under it, so look at the file too;
  // reading the schema needs the file's lock, so a locked database fails here as well.
  std::string problem = watch_.problem();
  if (problem.empty()) {
    try {
      auto lease = acquire();
      lease->scalar("SELECT count(*) FROM sqlite_master");
    } catch (const std::exception& e) {
      problem = e.what();
    }
  }
  {
    // Health is polled often: say so only when the answer changes.
    std::lock_guard lock(mu_);
    if (problem != lastProblem_) {
      if (problem.empty()) {
        log::Info("database usable again", {{"path", path_}});
      } else {
        log::Warn("database unusable", {{"path", path_}, {"reason", problem}});
      }
      lastProblem_ = problem;
    }
  }
  return problem.empty();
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
  const std::string marker = config.DataDir + "/" + kCreatedMarker;
  struct stat st {};
  const bool existed = ::stat(path.c_str(), &st) == 0;
  // The engine would open a read-only file for reading only and fail every write later, and
  // would quietly create an empty database where one was lost: both are refused here.
  if (existed && !writable(path, st)) throw base::Error("open database: " + path + " is read-only");
  struct stat dst {};
  if (::stat(config.DataDir.c_str(), &dst) == 0 && !writable(config.DataDir, dst)) {
    throw base::Error("open database: directory " + config.DataDir + " is read-only");
  }
  if (!existed && ::access(marker.c_str(), F_OK) == 0) {
    throw base::Error("open database: " + path + " is missing, but " + marker +
                      " shows this data directory held a database; restore the file, or remove " +
                      marker + " to start with an empty database");
  }

  std::optional<DataDirLock> dirLock = DataDirLock::Try(config.DataDir, DataDirLock::Mode::kShared);
  if (!dirLock) {
    throw base::Error("open database: a restore into " + config.DataDir +
                      " is under way; start again once it has finished");
  }
  auto database = std::make_shared<Database>(path, PoolSettings{});
  database->holdDataDir(std::move(*dirLock));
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
  if (::access(marker.c_str(), F_OK) != 0) {
    const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw base::Error("open database: " + base::PathErrorText("open", marker, errno));
    ::close(fd);
  }
  database->pinFile();
  if (!existed) log::Info("created new database", {{"path", path}});
  return database;
}

}  // namespace veridy::db
