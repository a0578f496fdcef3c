#pragma once
// The SQLite database: one file, a pool of at most four connections, every connection in
// write-ahead-log mode with a 5-second busy wait and foreign keys enforced. Statements are
// prepared once per connection and reused; parameters are always bound, never spliced.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "config/config.h"
#include "db/data_dir_lock.h"
#include "db/driver.h"
#include "db/sqlite_driver.h"

namespace veridy::db {

// The lookup of one row found none.
class NotFound : public base::Error {
 public:
  NotFound() : base::Error("record not found") {}
};

struct Null {};
inline constexpr Null kNull{};

// A statement's text. Most are written once, in SQLite's SQL, and rewritten for PostgreSQL by
// db::ToPostgres; the few that need more carry a PostgreSQL text of their own, side by side.
class Sql {
 public:
  constexpr Sql(std::string_view both) : sqlite_(both), postgres_(both) {}  // NOLINT: implicit
  constexpr Sql(const char* both) : Sql(std::string_view(both)) {}          // NOLINT: implicit
  Sql(const std::string& both) : Sql(std::string_view(both)) {}             // NOLINT: implicit
  static constexpr Sql PerEngine(std::string_view sqlite, std::string_view postgres) {
    return Sql(sqlite, postgres);
  }
  constexpr std::string_view text(Engine engine) const {
    return engine == Engine::kSQLite ? sqlite_ : postgres_;
  }

 private:
  constexpr Sql(std::string_view sqlite, std::string_view postgres)
      : sqlite_(sqlite), postgres_(postgres) {}
  std::string_view sqlite_;
  std::string_view postgres_;
};

// One result row; valid until the statement steps again.
class Row {
 public:
  explicit Row(const Statement* stmt) : stmt_(stmt) {}
  bool isNull(int col) const { return stmt_->isNull(col); }
  std::string text(int col) const;
  std::optional<std::string> optText(int col) const;
  std::int64_t int64(int col) const { return stmt_->int64(col); }
  bool boolean(int col) const { return stmt_->int64(col) != 0; }
  double real(int col) const { return stmt_->real(col); }
  // A stored time; an unreadable or null value reads as the zero time.
  base::Time time(int col) const;
  std::optional<base::Time> optTime(int col) const;

 private:
  const Statement* stmt_;
};

class Connection;

// A prepared statement in use: binds, steps, and resets itself when it goes out of scope so the
// cached statement is ready for the next caller.
class Query {
 public:
  // An `owned` statement (one made for this query alone) ends with it instead of going back to
  // the cache.
  Query(Connection& conn, Statement* stmt, const std::string& sql,
        std::unique_ptr<Statement> owned);
  ~Query();
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  void bind(int idx, Null);
  void bind(int idx, std::string_view v);
  void bind(int idx, const std::string& v) { bind(idx, std::string_view(v)); }
  void bind(int idx, const char* v) { bind(idx, std::string_view(v)); }
  void bind(int idx, std::int64_t v);
  void bind(int idx, int v) { bind(idx, static_cast<std::int64_t>(v)); }
  void bind(int idx, bool v) { bind(idx, static_cast<std::int64_t>(v ? 1 : 0)); }
  void bind(int idx, double v);
  void bind(int idx, base::Time v);
  template <typename T>
  void bind(int idx, const std::optional<T>& v) {
    if (v) {
      bind(idx, *v);
    } else {
      bind(idx, kNull);
    }
  }

  // Advances to the next row; false when done. Throws db::Error on failure.
  bool step();
  Row row() const { return Row(stmt_); }
  std::int64_t rowsSeen() const { return rows_; }
  // Rows the statement changed, once it is done.
  std::int64_t changes() const { return stmt_->changes(); }

 private:
  Connection& conn_;
  Statement* stmt_;
  const std::string& sql_;
  std::chrono::steady_clock::time_point started_;
  std::int64_t rows_ = 0;
  bool failed_ = false;
  std::unique_ptr<Statement> owned_;
};

// One open connection of either engine, with its prepared statements cached by text.
class Connection {
 public:
  // `readOnly`: opened by a command-line check, which reports its own failures, and for which a
  // long walk over the whole database is what it is for, so neither goes to the statement
  // diagnostics.
  explicit Connection(std::unique_ptr<Driver> driver, bool readOnly = false);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Engine engine() const { return engine_; }
  // False once the engine has ended the transaction on its own (after I/O errors, a full disk).
  bool inTransaction() const { return driver_->inTransaction(); }
  std::chrono::steady_clock::time_point openedAt() const { return openedAt_; }
  bool readOnly() const { return readOnly_; }

  // Runs statements without parameters or results (schema changes, pragmas), in the engine's
  // own dialect.
  void execScript(std::string_view sql);
  // A transaction that writes (see Driver::beginWrite), one that reads, and the commit of either.
  void beginWrite() { driver_->beginWrite(); }
  void beginRead() { driver_->beginRead(); }
  void commit();
  void interrupt() { driver_->interrupt(); }
  bool broken() const { return driver_->broken(); }
  bool stale() { return driver_->stale(); }

  // Runs fn in one read transaction, so that everything it reads comes from the same moment of
  // the database while writers go on. Ended when fn returns; an exception from fn is passed on.
  template <typename Fn>
  void snapshot(Fn&& fn) {
    beginRead();
    try {
      fn();
    } catch (...) {
      try {
        execScript("ROLLBACK");
      } catch (const std::exception&) {
        // The engine may have ended the transaction already; the first error is the one to tell.
      }
      throw;
    }
    commit();
  }

  // A cached prepared statement with the arguments bound in order.
  template <typename... Args>
  std::unique_ptr<Query> query(const Sql& sql, const Args&... args) {
    auto [stmt, key, owned] = prepare(sql);
    auto q = std::make_unique<Query>(*this, stmt, *key, std::move(owned));
    int idx = 1;
    (q->bind(idx++, args), ...);
    return q;
  }

  // Runs a statement and returns the number of rows it changed.
  template <typename... Args>
  std::int64_t exec(const Sql& sql, const Args&... args) {
    auto q = query(sql, args...);
    while (q->step()) {
    }
    return q->changes();
  }

  // Calls fn(row) for every result row.
  template <typename Fn, typename... Args>
  void each(const Sql& sql, Fn&& fn, const Args&... args) {
    auto q = query(sql, args...);
    while (q->step()) fn(q->row());
  }

  // The first row mapped by fn, or nullopt, for rows that may legitimately be absent.
  template <typename Fn, typename... Args>
  auto find(const Sql& sql, Fn&& fn, const Args&... args)
      -> std::optional<decltype(fn(std::declval<Row>()))> {
    auto q = query(sql, args...);
    if (!q->step()) return std::nullopt;
    return fn(q->row());
  }

  // Like find, for rows that are expected: a missing one is reported like any failed lookup.
  template <typename Fn, typename... Args>
  auto first(const Sql& sql, Fn&& fn, const Args&... args)
      -> std::optional<decltype(fn(std::declval<Row>()))> {
    auto found = find(sql, std::forward<Fn>(fn), args...);
    if (!found) reportNotFound(sql.text(engine_));
    return found;
  }

  // Like first, but a missing row throws NotFound.
  template <typename Fn, typename... Args>
  auto mustFirst(const Sql& sql, Fn&& fn, const Args&... args) {
    auto found = first(sql, std::forward<Fn>(fn), args...);
    if (!found) throw NotFound();
    return std::move(*found);
  }

  // A single integer result (COUNT(*) and the like); 0 when there is no row.
  template <typename... Args>
  std::int64_t scalar(const Sql& sql, const Args&... args) {
    auto q = query(sql, args...);
    return q->step() ? q->row().int64(0) : 0;
  }

  void reportNotFound(std::string_view sql);
  // A write transaction reached the database.
  void noteCommitted() { driver_->noteCommitted(); }

 private:
  struct Prepared {
    Statement* stmt;
    const std::string* sql;
    std::unique_ptr<Statement> owned;
  };
  struct Cached {
    std::unique_ptr<Statement> stmt;
    std::string text;  // as the engine runs it, for the diagnostics
  };
  // The cached statement for this text; a private one when the cached one is still stepping
  // (a query issued while iterating over the same query's rows).
  Prepared prepare(const Sql& sql);

  std::unique_ptr<Driver> driver_;
  Engine engine_;
  std::unordered_map<std::string, Cached> statements_;
  std::chrono::steady_clock::time_point openedAt_;
  bool readOnly_ = false;
};

class Database;

// Exclusive use of one pooled connection; returns it to the pool when destroyed.
class Lease {
 public:
  Lease(Database* owner, std::unique_ptr<Connection> conn);
  ~Lease();
  Lease(Lease&& other) noexcept;
  Lease& operator=(Lease&&) = delete;
  Connection* operator->() const { return conn_.get(); }
  Connection& operator*() const { return *conn_; }

 private:
  Database* owner_;
  std::unique_ptr<Connection> conn_;
};

// An immediate (write-locking) transaction. It commits only when told to; leaving its scope any
// other way, an exception included, rolls it back. So a transaction cannot be left half-done.
class Tx {
 public:
  explicit Tx(Lease lease, std::unique_lock<std::mutex> writer = {});
  ~Tx();
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  Connection& conn() { return *lease_; }
  Connection* operator->() { return &*lease_; }
  void commit();

 private:
  Lease lease_;
  bool done_ = false;
  std::unique_lock<std::mutex> writer_;  // released after the commit or rollback
};

struct PoolSettings {
  int maxOpen = 4;
  int maxIdle = 4;
  std::chrono::minutes maxLifetime{30};
};

class Database {
 public:
  // An SQLite file at `path`.
  Database(std::string path, PoolSettings pool);
  // A PostgreSQL database at `url`.
  static std::shared_ptr<Database> Postgres(std::string url, PoolSettings pool);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  Engine engine() const { return engine_; }
  // The SQLite file, or the PostgreSQL address without its password: for messages and logs.
  const std::string& path() const { return path_; }
  // The PostgreSQL address as configured (with its password); empty for SQLite.
  const std::string& url() const { return url_; }

  // Waits for a free connection (opening one while fewer than maxOpen exist).
  Lease acquire();

  // Runs fn inside one immediate transaction: committed when fn returns, rolled back when it
  // throws (the exception then travels on).
  //
  // Transactions of this process queue on a mutex before they take a connection, so they never
  // meet in SQLite's busy handler, which sleeps in growing steps; other processes still wait
  // there for up to 5 seconds.
  template <typename Fn>
  auto transaction(Fn&& fn) {
    const QueuedWrite queued(writeQueue_);
    std::unique_lock writer(writeMu_);
    Tx tx(acquire(), std::move(writer));
    if constexpr (std::is_void_v<decltype(fn(tx.conn()))>) {
      fn(tx.conn());
      commit(tx, 1);
    } else {
      auto result = fn(tx.conn());
      commit(tx, 1);
      return result;
    }
  }

  // Runs fn like transaction(), in a transaction it may share with the grouped() calls that
  // arrive while another commit is under way: one commit, and one flush to disk, for all of
  // them. Each caller's fn runs in its own savepoint, so a failing fn (its exception travels
  // on to its caller) undoes only its own writes. Returns once the shared transaction has
  // committed, so whatever fn wrote is as durable as after transaction(); when the commit
  // fails, every caller of the group gets the error.
  template <typename Fn>
  auto grouped(Fn&& fn) {
    using Result = decltype(fn(std::declval<Connection&>()));
    if constexpr (std::is_void_v<Result>) {
      GroupJob job([&](Connection& c) { fn(c); });
      runGrouped(job);
    } else {
      std::optional<Result> result;
      GroupJob job([&](Connection& c) { result.emplace(fn(c)); });
      runGrouped(job);
      return std::move(*result);
    }
  }

  // A connection check that also fails while the file was removed, replaced or made read-only,
  // or while the last write ran out of space.
  bool ping();

  // Notes the identity of the file now at path(); from then on writes are refused and ping()
  // fails once the path leads elsewhere.
  void pinFile() { watch_.pin(); }

  // Keeps the data directory's shared lock for as long as the database is in use.
  void holdDataDir(DataDirLock lock) { dirLock_.emplace(std::move(lock)); }

  // Aborts the statements running right now on any connection (used when a shutdown deadline
  // has passed); they fail with an "interrupted" error.
  void interruptAll();

  // Closes idle connections and refuses new leases.
  void close();

  // Told of every committed write transaction: how long its COMMIT took (the flush to disk
  // included) and how many callers' writes it held. Set before the database is shared between
  // threads.
  using CommitObserver = std::function<void(std::chrono::nanoseconds, std::size_t writes)>;
  void setCommitObserver(CommitObserver observer) { commitObserver_ = std::move(observer); }
  // Writes waiting for their turn or being written right now.
  std::size_t writeQueueDepth() const { return writeQueue_.load(std::memory_order_relaxed); }

 private:
  friend class Lease;
  struct GroupJob {
    explicit GroupJob(std::function<void(Connection&)> work) : run(std::move(work)) {}
    std::function<void(Connection&)> run;
    std::exception_ptr error;
    bool done = false;  // guarded by groupMu_
  };
  // Counts a write from its arrival until it is done.
  class QueuedWrite {
   public:
    explicit QueuedWrite(std::atomic<std::size_t>& depth) : depth_(depth) {
      depth_.fetch_add(1, std::memory_order_relaxed);
    }
    ~QueuedWrite() { depth_.fetch_sub(1, std::memory_order_relaxed); }
    QueuedWrite(const QueuedWrite&) = delete;
    QueuedWrite& operator=(const QueuedWrite&) = delete;

   private:
    std::atomic<std::size_t>& depth_;
  };
  Database(Engine engine, std::string path, std::string url, PoolSettings pool);
  void commit(Tx& tx, std::size_t writes);
  void runGrouped(GroupJob& job);
  void commitGroup(const std::vector<GroupJob*>& batch) noexcept;
  void release(std::unique_ptr<Connection> conn);
  std::unique_ptr<Connection> openConnection();

  Engine engine_;
  std::string path_;
  std::string url_;
  PoolSettings pool_;
  FileWatch watch_;
  std::optional<DataDirLock> dirLock_;
  CommitObserver commitObserver_;
  std::atomic<std::size_t> writeQueue_{0};
  std::string lastProblem_;  // guarded by mu_; logged when it changes
  std::mutex writeMu_;
  // Callers of grouped(): one of them at a time (the leader) commits everything queued so far.
  std::mutex groupMu_;
  std::condition_variable groupDone_;
  std::vector<GroupJob*> groupQueue_;
  bool groupLeader_ = false;
  std::mutex mu_;
  std::condition_variable available_;
  std::vector<std::unique_ptr<Connection>> idle_;
  std::vector<Connection*> leased_;
  int open_ = 0;
  bool closed_ = false;
};

// Opens the service's database: the PostgreSQL database of `database_url` when it is set, which
// must use the C collation (stored times and keys sort by their bytes, as on SQLite). Otherwise,
// creating it if needed, <dataDir>/veridy.db with files restricted to the owner. Throws with the
// wrapped text, also when the file or its directory is read-only, and when the file is missing from
// a data directory that held one (see kCreatedMarker) rather than creating an empty one in its
// place.
std::shared_ptr<Database> Open(const config::Config& config);

// Written beside the database when it is first created: its presence without the database
// means the database was lost, not that this is a first start.
inline constexpr const char* kCreatedMarker = "veridy.db.created";

}  // namespace veridy::db
