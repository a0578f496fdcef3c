#pragma once
// What the record layer needs from a database engine, and nothing more: statements prepared
// once and stepped row by row, plain transactions, and the engine's errors mapped onto
// db::Error. db::Connection puts its statement cache, diagnostics and helpers on top, so the
// stores never learn which engine they run on.
//
// Two engines implement it: SQLite (the embedded default, one file in the data directory) and
// PostgreSQL (through libpq, chosen by `database_url`).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace veridy::db {

enum class Engine { kSQLite, kPostgres };

// A failed statement. code() is in SQLite's extended result codes on both engines (the
// PostgreSQL driver maps SQLSTATEs onto them), so that a caller can tell a constraint violation
// from a busy database without knowing the engine; sqlstate() keeps PostgreSQL's own code.
class Error : public base::Error {
 public:
  Error(const std::string& message, int code, std::string sqlstate = {})
      : base::Error(message), code_(code), sqlstate_(std::move(sqlstate)) {}
  int code() const noexcept { return code_; }
  const std::string& sqlstate() const noexcept { return sqlstate_; }
  bool isConstraint() const noexcept { return (code_ & 0xFF) == kConstraint; }
  bool isUniqueViolation() const noexcept { return code_ == kUnique || code_ == kPrimaryKey; }
  bool isForeignKeyViolation() const noexcept { return code_ == kForeignKey; }

  // The codes the record layer tells apart (SQLite's numbers).
  static constexpr int kGeneric = 1;      // SQLITE_ERROR
  static constexpr int kBusy = 5;         // SQLITE_BUSY
  static constexpr int kReadOnly = 8;     // SQLITE_READONLY
  static constexpr int kInterrupted = 9;  // SQLITE_INTERRUPT
  static constexpr int kIOError = 10;     // SQLITE_IOERR
  static constexpr int kFull = 13;        // SQLITE_FULL
  static constexpr int kCannotOpen = 14;  // SQLITE_CANTOPEN
  static constexpr int kConstraint = 19;  // SQLITE_CONSTRAINT
  static constexpr int kMisuse = 21;      // SQLITE_MISUSE
  static constexpr int kCheck = kConstraint | (1 << 8);
  static constexpr int kForeignKey = kConstraint | (3 << 8);
  static constexpr int kNotNull = kConstraint | (5 << 8);
  static constexpr int kPrimaryKey = kConstraint | (6 << 8);
  static constexpr int kTrigger = kConstraint | (7 << 8);
  static constexpr int kUnique = kConstraint | (8 << 8);

 private:
  int code_;
  std::string sqlstate_;
};

// One prepared statement of one connection. Parameters count from 1, columns from 0.
class Statement {
 public:
  virtual ~Statement() = default;
  virtual void bindNull(int idx) = 0;
  virtual void bindText(int idx, std::string_view v) = 0;
  virtual void bindInt(int idx, std::int64_t v) = 0;
  virtual void bindReal(int idx, double v) = 0;
  // Advances to the next row; false when done. Throws db::Error.
  virtual bool step() = 0;
  // Rows the statement inserted, changed or deleted, once it is done.
  virtual std::int64_t changes() const = 0;
  // Ready to run again, with every parameter unbound.
  virtual void reset() = 0;
  // Run and not yet reset: a second caller of the same text needs a statement of its own.
  virtual bool busy() const = 0;

  virtual bool isNull(int col) const = 0;
  virtual std::string text(int col) const = 0;
  virtual std::int64_t int64(int col) const = 0;
  virtual double real(int col) const = 0;
};

// One open connection.
class Driver {
 public:
  virtual ~Driver() = default;
  virtual Engine engine() const = 0;
  // Statements without parameters or results, in the engine's own dialect.
  virtual void execScript(std::string_view sql) = 0;
  // `sql` is in the engine's dialect already.
  virtual std::unique_ptr<Statement> prepare(std::string_view sql) = 0;
  virtual bool inTransaction() const = 0;
  // A transaction that writes: it holds the database's single writer lock from its first
  // statement on, so the read-then-write transactions of the stores see no other writer.
  virtual void beginWrite() = 0;
  // A transaction that reads one moment of the database while writers go on.
  virtual void beginRead() = 0;
  // Throws when the transaction could not commit (and has been rolled back).
  virtual void commit() = 0;
  // Aborts the statement running now; callable from any thread.
  virtual void interrupt() = 0;
  // The connection cannot be used again (the server went away); the pool drops it.
  virtual bool broken() const { return false; }
  // Checked before an idle connection is handed out: the server ended it meanwhile (a restart,
  // a failover, an administrator's command). Costs no round trip.
  virtual bool stale() { return false; }
  // A write transaction reached the database.
  virtual void noteCommitted() {}
};

}  // namespace veridy::db
