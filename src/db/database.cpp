/*
 * Runs the service's SQL over a pool of connections to SQLite or PostgreSQL. Open builds the
 * Database, acquire() hands out a Lease, and the Lease's Connection prepares cached statements
 * that a Query binds, steps and finally resets. Writes pass through a Tx, either one per caller or
 * shared by a group whose leader commits for the others. Write transactions take writeMu_ before a
 * connection, while groupMu_ guards the group queue and mu_ guards the pool's lists and counters.
 * Errors are reported where they occur and then rethrown, so callers still have to handle them.
 */
#include "db/database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/log.h"
#include "db/dialect.h"
#include "db/postgres_driver.h"

namespace veridy::db {

using namespace std::chrono;

namespace {

constexpr auto kSlowStatement = milliseconds(200);
constexpr int kBusyTimeoutMs = 5000;

// The record layer's diagnostics: failed and slow statements, on standard output.
void diagnose(std::string_view what, std::string_view sql, steady_clock::duration took,
              std::int64_t rows) {
  // The whole line is put together first and written with one fwrite, so that lines from different
  // threads do not mix. The time is cut to eight characters: 212.5 ms becomes "212.500000" and is
  // shown as "212.5000".
  const double ms = duration<double, std::milli>(took).count();
  const std::string line = base::FormatLocalRFC3339Millis(base::Now()) +
                           " db: " + std::string(what) + " [" + std::to_string(ms).substr(0, 8) +
                           "ms] [rows:" + std::to_string(rows) + "] " + std::string(sql) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

// ---- Row -----------------------------------------------------------------------------------

std::string Row::text(int col) const {
  return stmt_->text(col);
}

std::optional<std::string> Row::optText(int col) const {
  if (isNull(col)) return std::nullopt;
  return text(col);
}

base::Time Row::time(int col) const {
  return optTime(col).value_or(base::Time{});
}

std::optional<base::Time> Row::optTime(int col) const {
  if (isNull(col)) return std::nullopt;
  return base::ParseDBTime(text(col));
}

// ---- Query ---------------------------------------------------------------------------------

Query::Query(Connection& conn, Statement* stmt, const std::string& sql,
             std::unique_ptr<Statement> owned)
    : conn_(conn),
      stmt_(stmt),
      sql_(sql),
      started_(steady_clock::now()),
      owned_(std::move(owned)) {}

// The time runs from construction to destruction, so it includes the work a caller does between
// rows: three rows handled in 80 ms each make 240 ms and are reported as slow. An owned statement
// needs no reset, because owned_ destroys it right after this body.
Query::~Query() {
  const auto took = steady_clock::now() - started_;
  if (!failed_ && took > kSlowStatement && !conn_.readOnly())
    diagnose("slow statement", sql_, took, rows_);
  if (!owned_) stmt_->reset();
}

void Query::bind(int idx, Null) {
  stmt_->bindNull(idx);
}

void Query::bind(int idx, std::string_view v) {
  stmt_->bindText(idx, v);
}

void Query::bind(int idx, std::int64_t v) {
  stmt_->bindInt(idx, v);
}

void Query::bind(int idx, double v) {
  stmt_->bindReal(idx, v);
}

// Times are bound as the text that FormatDBTime produces, so comparisons in SQL work on the stored
// form.
void Query::bind(int idx, base::Time v) {
  bind(idx, base::FormatDBTime(v));
}

bool Query::step() {
  try {
    if (stmt_->step()) {
      ++rows_;
      return true;
    }
    return false;
  } catch (const Error& e) {
    // Keeps the destructor from reporting the same statement a second time as slow.
    failed_ = true;
    if (!conn_.readOnly()) diagnose(e.what(), sql_, steady_clock::now() - started_, rows_);
    throw;
  }
}

// ---- Connection ----------------------------------------------------------------------------

Connection::Connection(std::unique_ptr<Driver> driver, bool readOnly)
    : driver_(std::move(driver)),
      engine_(driver_->engine()),
      openedAt_(steady_clock::now()),
      readOnly_(readOnly) {}

Connection::~Connection() {
  // The statements belong to the driver's connection: they end before it.
  statements_.clear();
}

void Connection::execScript(std::string_view sql) {
  const auto started = steady_clock::now();
  try {
    driver_->execScript(sql);
  } catch (const Error& e) {
    if (!readOnly_) diagnose(e.what(), sql, steady_clock::now() - started, 0);
    throw;
  }
}

void Connection::commit() {
  try {
    driver_->commit();
  } catch (const Error& e) {
    if (!readOnly_) diagnose(e.what(), "COMMIT", {}, 0);
    throw;
  }
}

// The cache is keyed by the text before rewriting, so a hit skips ToPostgres as well as the
// driver's prepare. Callers keep a pointer to the cached text; entries of an unordered_map stay
// where they are when it grows, so that pointer holds as long as the entry does, and entries are
// removed only when the connection ends.
Connection::Prepared Connection::prepare(const Sql& sql) {
  const std::string_view text = sql.text(engine_);
  auto it = statements_.find(std::string(text));
  if (it != statements_.end() && !it->second.stmt->busy()) {
    return {it->second.stmt.get(), &it->second.text, nullptr};
  }
  const std::string runs = engine_ == Engine::kPostgres ? ToPostgres(text) : std::string(text);
  std::unique_ptr<Statement> stmt;
  try {
    stmt = driver_->prepare(runs);
  } catch (const Error& e) {
    if (!readOnly_) diagnose(e.what(), runs, {}, 0);
    throw;
  }
  // The entry exists but its statement is still being stepped, and resetting it would cut off the
  // outer loop. The new statement goes to the caller alone, and only the diagnostic text is
  // borrowed from the cache. The raw pointer is taken first because stmt is moved from in the same
  // return.
  if (it != statements_.end()) {
    Statement* raw = stmt.get();
    return {raw, &it->second.text, std::move(stmt)};
  }
  it = statements_.emplace(std::string(text), Cached{std::move(stmt), runs}).first;
  return {it->second.stmt.get(), &it->second.text, nullptr};
}

void Connection::reportNotFound(std::string_view sql) {
  diagnose("record not found", sql, {}, 0);
}

// ---- Lease and Tx --------------------------------------------------------------------------

Lease::Lease(Database* owner, std::unique_ptr<Connection> conn)
    : owner_(owner), conn_(std::move(conn)) {}

// The source is left with an empty conn_, which its destructor checks, so a connection goes back
// to the pool once however often its lease is moved.
Lease::Lease(Lease&& other) noexcept : owner_(other.owner_), conn_(std::move(other.conn_)) {}

Lease::~Lease() {
  if (conn_) owner_->release(std::move(conn_));
}

// If beginWrite throws, ~Tx does not run, but the members built so far are destroyed: the writer
// mutex is unlocked and the connection returns to the pool.
Tx::Tx(Lease lease, std::unique_lock<std::mutex> writer)
    : lease_(std::move(lease)), writer_(std::move(writer)) {
  lease_->beginWrite();
}

// The rollback runs in the body, before any member is destroyed. After it writer_ unlocks and then
// lease_ returns the connection, the reverse of their declaration, so the next writer cannot start
// while this transaction is open. Errors are logged and not thrown, since a destructor may be
// running during another exception.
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

// done_ is set only after the driver's commit has succeeded. If that throws while the transaction
// is still open, the destructor rolls it back.
void Tx::commit() {
  lease_->commit();
  done_ = true;
  lease_->noteCommitted();
}

// ---- Database ------------------------------------------------------------------------------

void Database::commit(Tx& tx, std::size_t writes) {
  if (!commitObserver_) {
    tx.commit();
    return;
  }
  // Only the commit itself is timed, not the wait for a turn or the caller's work. A commit that
  // throws is not reported to the observer. The observer runs while tx still holds writeMu_, so a
  // slow one delays the next writer.
  const auto start = std::chrono::steady_clock::now();
  tx.commit();
  commitObserver_(std::chrono::steady_clock::now() - start, writes);
}

// Suppose A arrives alone: it leads and commits a batch of one. B and C queue while that commit
// runs, then wake when A finishes; whichever gets the lock first takes both jobs as the next
// batch, and the other finds its job done. The queue holds pointers to jobs on the callers'
// stacks, which stay valid because no caller returns before its job is done.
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
    // groupMu_ is free during the commit so that later callers can join the next batch.
    // commitGroup must not throw: an escaping exception would skip the lines below and leave the
    // waiters without a leader.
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
    // The same mutex that transaction() takes, so groups and single transactions queue behind one
    // another.
    std::unique_lock writer(writeMu_);
    Tx tx(acquire(), std::move(writer));
    for (GroupJob* member : batch) {
      GroupJob& job = *member;
      tx->execScript("SAVEPOINT grouped");
      try {
        job.run(tx.conn());
        tx->execScript("RELEASE grouped");
      } catch (...) {
        // The failure is stored for this job's own caller, and the loop goes on with the next
        // member once the savepoint has been undone.
        job.error = std::current_exception();
        // An error that ended the whole transaction takes the rest of the group with it.
        if (!tx->inTransaction()) throw;
        // ROLLBACK TO undoes the writes but leaves the savepoint in place; RELEASE removes it, so
        // that savepoints do not pile up over the batch.
        tx->execScript("ROLLBACK TO grouped");
        tx->execScript("RELEASE grouped");
      }
    }
    commit(tx, batch.size());
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    // A job that failed on its own keeps its own error. With three jobs, if the second broke a
    // constraint and the commit then failed, the first and third get the commit's error. Jobs that
    // were never run because the transaction ended early get the error that ended it.
    for (GroupJob* job : batch) {
      if (!job->error) job->error = error;
    }
  }
}

Database::Database(std::string path, PoolSettings pool)
    : Database(Engine::kSQLite, std::move(path), {}, pool) {}

// watch_ is built from the member path_, not from the parameter, which has been moved from by
// then. This relies on path_ being declared before watch_.
Database::Database(Engine engine, std::string path, std::string url, PoolSettings pool)
    : engine_(engine), path_(std::move(path)), url_(std::move(url)), pool_(pool), watch_(path_) {}

std::shared_ptr<Database> Database::Postgres(std::string url, PoolSettings pool) {
  // The redacted form is made before url is moved away. Plain new is used because this constructor
  // is private and make_shared could not call it.
  std::string shown = RedactURL(url);
  return std::shared_ptr<Database>(
      new Database(Engine::kPostgres, std::move(shown), std::move(url), pool));
}

// A Lease holds a plain pointer to its Database and calls release() on it, so every lease must end
// before this runs.
Database::~Database() {
  close();
}

std::unique_ptr<Connection> Database::openConnection() {
  if (engine_ == Engine::kPostgres) return std::make_unique<Connection>(OpenPostgres(url_));
  return std::make_unique<Connection>(OpenSQLite(path_, false, &watch_));
}

// open_ counts idle and leased connections plus those being opened, and must not exceed maxOpen.
// An idle connection is preferred, then opening a new one, then waiting; after each wake-up
// everything is checked again, because another thread may have been quicker or the pool may have
// closed.
Lease Database::acquire() {
  std::unique_lock lock(mu_);
  while (true) {
    if (closed_) throw Error("sql: database is closed", Error::kMisuse);
    while (!idle_.empty()) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      if (steady_clock::now() - conn->openedAt() > pool_.maxLifetime || conn->stale()) {
        --open_;
        continue;  // retired or ended by the server: destroyed here, a fresh one is opened below
      }
      leased_.push_back(conn.get());
      return Lease(this, std::move(conn));
    }
    if (open_ < pool_.maxOpen) {
      // The slot is claimed before the lock is dropped for the slow opening. With maxOpen 4 and
      // open_ at 3, the first thread raises it to 4 and a second one waits rather than opening a
      // fifth.
      ++open_;
      lock.unlock();
      std::unique_ptr<Connection> conn;
      try {
        conn = openConnection();
      } catch (...) {
        lock.lock();
        // Gives the claimed slot back and wakes one waiter, which can then try to open a
        // connection itself.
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
  // Removed from leased_ before the connection can be destroyed, so interruptAll never reaches a
  // dangling pointer. Either branch below leaves something for a waiter, an idle connection or a
  // free slot, hence the single notify at the end.
  std::erase(leased_, conn.get());
  if (closed_ || conn->broken() || static_cast<int>(idle_.size()) >= pool_.maxIdle ||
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
  std::string problem = engine_ == Engine::kSQLite ? watch_.problem() : std::string();
  if (problem.empty()) {
    try {
      auto lease = acquire();
      if (engine_ == Engine::kSQLite) {
        // The count itself does not matter; only a thrown error makes the check fail.
        lease->scalar("SELECT count(*) FROM sqlite_master");
      } else if (lease->scalar("SELECT pg_is_in_recovery() OR "
                               "current_setting('default_transaction_read_only') = 'on'") != 0) {
        // A standby, or a database an operator made read-only: every write would fail.
        problem = "database " + path_ + " is read-only";
      }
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
  // Holding mu_ keeps the leased connections alive during the loop, since release() needs it to
  // take one off the list.
  std::lock_guard lock(mu_);
  for (Connection* c : leased_) c->interrupt();
}

// Idle connections are moved out under the lock and destroyed after it is dropped, when closing
// leaves scope. Leased ones are closed as they come back, because release() sees closed_. Waiters
// in acquire() are all woken so that they throw instead of waiting forever.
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

namespace {

// The oldest server whose SQL the PostgreSQL forms are written in (CREATE OR REPLACE TRIGGER).
constexpr std::int64_t kOldestPostgres = 140000;

std::shared_ptr<Database> openPostgres(const config::Config& config) {
  // Uploads, the logo and the keys still live in the data directory.
  config::EnsureDataDirectories(config.DataDir);
  std::optional<DataDirLock> dirLock = DataDirLock::Try(config.DataDir, DataDirLock::Mode::kShared);
  if (!dirLock) {
    throw base::Error("open database: a restore into " + config.DataDir +
                      " is under way; start again once it has finished");
  }
  auto database = Database::Postgres(config.DatabaseURL, PoolSettings{});
  // From here the database owns the directory lock, so a throw below frees it along with the
  // database.
  database->holdDataDir(std::move(*dirLock));
  std::string collation;
  std::int64_t version = 0;
  try {
    auto lease = database->acquire();
    version = lease->scalar("SELECT current_setting('server_version_num')::int");
    collation =
        lease->mustFirst("SELECT datcollate FROM pg_database WHERE datname = current_database()",
                         [](const Row& r) { return r.text(0); });
  } catch (const std::exception&) {
    base::RethrowWrapped("open database");
  }
  // The server reports its version as one number: 130012 is below 140000 and is refused, and
  // dividing by 10000 gives the 13 shown in the message.
  if (version < kOldestPostgres) {
    throw base::Error("open database: " + database->path() + " runs PostgreSQL " +
                      std::to_string(version / 10000) + "; Veridy needs PostgreSQL 14 or newer");
  }
  // Stored times are text and sort by their bytes, as keys do; a language's collation would
  // put them out of order.
  if (collation != "C" && collation != "POSIX") {
    throw base::Error("open database: " + database->path() + " uses the collation \"" + collation +
                      "\", but Veridy needs the C collation; create the database with "
                      "createdb --locale=C --encoding=UTF8 --template=template0");
  }
  return database;
}

}  // namespace

std::shared_ptr<Database> Open(const config::Config& config) {
  if (!config.DatabaseURL.empty()) return openPostgres(config);
  config::EnsureDataDirectories(config.DataDir);
  const std::string path = config.DataDir + "/veridy.db";
  const std::string marker = config.DataDir + "/" + kCreatedMarker;
  struct stat st {};
  // Recorded before the engine can create the file; the marker check and the final log message
  // both depend on the state at the start.
  const bool existed = ::stat(path.c_str(), &st) == 0;
  // The engine would open a read-only file for reading only and fail every write later, and
  // would quietly create an empty database where one was lost: both are refused here.
  if (existed && !Writable(path)) throw base::Error("open database: " + path + " is read-only");
  struct stat dst {};
  if (::stat(config.DataDir.c_str(), &dst) == 0 && !Writable(config.DataDir)) {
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

  // Done after the first connection, when a new database file exists. The two side files may be
  // absent, so ENOENT is accepted; any other failure stops the start.
  for (const std::string& file : {path, path + "-wal", path + "-shm"}) {
    if (::chmod(file.c_str(), 0600) != 0 && errno != ENOENT) {
      throw base::Error("restrict database permissions: " +
                        base::PathErrorText("chmod", file, errno));
    }
  }
  // The marker is written only once the database has opened. Written earlier, it could survive a
  // failed first start and make the next one refuse with a missing database. A database that
  // exists without a marker gets one here too.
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
