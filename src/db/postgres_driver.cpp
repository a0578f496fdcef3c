#include "db/postgres_driver.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace veridy::db {

namespace {

// Type OIDs of the parameters we send (pg_type.h is not part of libpq's public headers).
constexpr Oid kUnknownOid = 0;
constexpr Oid kInt8Oid = 20;
constexpr Oid kTextOid = 25;
constexpr Oid kFloat8Oid = 701;

int codeFor(std::string_view sqlstate) {
  if (sqlstate == "23505") return Error::kUnique;
  if (sqlstate == "23503") return Error::kForeignKey;
  if (sqlstate == "23502") return Error::kNotNull;
  if (sqlstate == "23514") return Error::kCheck;
  if (sqlstate.starts_with("23")) return Error::kConstraint;
  // RAISE EXCEPTION in a trigger: the guards that SQLite spells RAISE(ABORT, ...).
  if (sqlstate == "P0001") return Error::kTrigger;
  if (sqlstate == "40001" || sqlstate == "40P01" || sqlstate == "55P03") return Error::kBusy;
  if (sqlstate == "25006") return Error::kReadOnly;
  if (sqlstate == "57014") return Error::kInterrupted;
  if (sqlstate == "53100") return Error::kFull;
  if (sqlstate.starts_with("08") || sqlstate.starts_with("57P")) return Error::kIOError;
  return Error::kGeneric;
}

std::string trimmed(const char* message) {
  std::string out = message != nullptr ? message : "";
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  // libpq prefixes the severity; the record layer's messages carry none.
  for (const char* prefix : {"ERROR:  ", "FATAL:  "}) {
    if (out.starts_with(prefix)) out.erase(0, std::strlen(prefix));
  }
  return out;
}

// The number of parameters: the highest $n outside string literals.
int parameterCount(std::string_view sql) {
  int highest = 0;
  bool quoted = false;
  for (std::size_t i = 0; i < sql.size(); ++i) {
    const char c = sql[i];
    if (c == '\'') quoted = !quoted;
    if (quoted || c != '$') continue;
    int n = 0;
    std::size_t j = i + 1;
    while (j < sql.size() && sql[j] >= '0' && sql[j] <= '9') n = n * 10 + (sql[j++] - '0');
    if (n > highest) highest = n;
  }
  return highest;
}

// Whether the statement writes: such a statement run outside a transaction gets one of its own
// that takes the writer lock, as every write on SQLite waits for the file's write lock.
bool writes(std::string_view sql) {
  std::size_t i = 0;
  while (i < sql.size() && (sql[i] == ' ' || sql[i] == '\n' || sql[i] == '(')) ++i;
  const auto starts = [&](std::string_view word) {
    if (sql.size() - i < word.size()) return false;
    for (std::size_t k = 0; k < word.size(); ++k) {
      if (std::toupper(static_cast<unsigned char>(sql[i + k])) != word[k]) return false;
    }
    return true;
  };
  if (starts("INSERT") || starts("UPDATE") || starts("DELETE")) return true;
  if (!starts("WITH")) return false;
  std::string upper(sql);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper.find("INSERT ") != std::string::npos || upper.find("UPDATE ") != std::string::npos ||
         upper.find("DELETE ") != std::string::npos;
}

class PostgresDriver;

class PostgresStatement final : public Statement {
 public:
  PostgresStatement(PostgresDriver& conn, std::string sql)
      : conn_(conn), sql_(std::move(sql)), write_(writes(sql_)) {
    const int n = parameterCount(sql_);
    values_.resize(static_cast<std::size_t>(n));
    nulls_.assign(static_cast<std::size_t>(n), true);
    types_.assign(static_cast<std::size_t>(n), kUnknownOid);
  }
  ~PostgresStatement() override { clear(); }

  void bindNull(int idx) override { set(idx, {}, kUnknownOid, true); }
  void bindText(int idx, std::string_view v) override { set(idx, std::string(v), kTextOid, false); }
  void bindInt(int idx, std::int64_t v) override { set(idx, std::to_string(v), kInt8Oid, false); }
  void bindReal(int idx, double v) override {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    set(idx, buf, kFloat8Oid, false);
  }
  bool step() override;
  std::int64_t changes() const override { return changes_; }
  void reset() override {
    clear();
    for (std::size_t i = 0; i < values_.size(); ++i) {
      values_[i].clear();
      nulls_[i] = true;
      types_[i] = kUnknownOid;
    }
  }
  bool busy() const override { return ran_; }

  bool isNull(int col) const override { return PQgetisnull(result_, row_, col) != 0; }
  std::string text(int col) const override {
    return std::string(PQgetvalue(result_, row_, col),
                       static_cast<std::size_t>(PQgetlength(result_, row_, col)));
  }
  std::int64_t int64(int col) const override {
    const char* v = PQgetvalue(result_, row_, col);
    if (v[0] == 't' && v[1] == '\0') return 1;  // a boolean
    if (v[0] == 'f' && v[1] == '\0') return 0;
    return std::strtoll(v, nullptr, 10);
  }
  double real(int col) const override {
    return std::strtod(PQgetvalue(result_, row_, col), nullptr);
  }

 private:
  void set(int idx, std::string value, Oid type, bool null) {
    const auto i = static_cast<std::size_t>(idx - 1);
    if (idx < 1 || i >= values_.size()) {
      throw Error("bind parameter " + std::to_string(idx) + " is out of range", Error::kMisuse);
    }
    values_[i] = std::move(value);
    nulls_[i] = null;
    types_[i] = type;
  }
  void clear() {
    if (result_ != nullptr) PQclear(result_);
    result_ = nullptr;
    ran_ = false;
    row_ = -1;
    rows_ = 0;
    changes_ = 0;
  }
  void run();

  PostgresDriver& conn_;
  std::string sql_;
  bool write_;
  std::vector<std::string> values_;
  std::vector<bool> nulls_;
  std::vector<Oid> types_;
  PGresult* result_ = nullptr;
  bool ran_ = false;
  int row_ = -1;
  int rows_ = 0;
  std::int64_t changes_ = 0;
};

class PostgresDriver final : public Driver {
 public:
  PostgresDriver(const std::string& url, PostgresOptions options) : options_(options) {
    const char* keys[] = {"dbname", "fallback_application_name", "client_encoding",
                          "connect_timeout", nullptr};
    const char* values[] = {url.c_str(), "veridy", "UTF8", "10", nullptr};
    conn_ = PQconnectdbParams(keys, values, 1);
    if (conn_ == nullptr) throw Error("connect to PostgreSQL: out of memory", Error::kCannotOpen);
    if (PQstatus(conn_) != CONNECTION_OK) {
      std::string why = trimmed(PQerrorMessage(conn_));
      PQfinish(conn_);
      conn_ = nullptr;
      throw Error("connect to PostgreSQL at " + RedactURL(url) + ": " + why, Error::kCannotOpen);
    }
    // The notices of IF NOT EXISTS and the like are not the service's to print.
    PQsetNoticeProcessor(
        conn_, [](void*, const char*) {}, nullptr);
    cancel_ = PQgetCancel(conn_);
    try {
      execScript(options_.readOnly ? "SET default_transaction_read_only = on; SET TIME ZONE 'UTC'"
                                   : "SET TIME ZONE 'UTC'");
    } catch (...) {
      PQfreeCancel(cancel_);
      PQfinish(conn_);
      throw;
    }
  }
  ~PostgresDriver() override {
    if (cancel_ != nullptr) PQfreeCancel(cancel_);
    if (conn_ != nullptr) PQfinish(conn_);
  }

  Engine engine() const override { return Engine::kPostgres; }

  void execScript(std::string_view sql) override {
    PGresult* r = PQexec(conn_, std::string(sql).c_str());
    check(r);
    PQclear(r);
  }

  std::unique_ptr<Statement> prepare(std::string_view sql) override {
    return std::make_unique<PostgresStatement>(*this, std::string(sql));
  }

  bool inTransaction() const override { return PQtransactionStatus(conn_) != PQTRANS_IDLE; }

  void beginWrite() override {
    execScript(options_.readOnly
                   ? "BEGIN"
                   : "BEGIN; SELECT pg_advisory_xact_lock(" + std::to_string(kLockSpace) + ", " +
                         std::to_string(kWriterLock) + ")");
  }
  void beginRead() override { execScript("BEGIN ISOLATION LEVEL REPEATABLE READ"); }

  void commit() override {
    if (PQtransactionStatus(conn_) == PQTRANS_INERROR) {
      execScript("ROLLBACK");
      throw Error("the transaction failed before its commit and was rolled back", Error::kGeneric);
    }
    PGresult* r = PQexec(conn_, "COMMIT");
    check(r);
    const bool committed = std::strcmp(PQcmdStatus(r), "COMMIT") == 0;
    PQclear(r);
    if (!committed) throw Error("the transaction was rolled back at its commit", Error::kGeneric);
  }

  void interrupt() override {
    char buf[256];
    if (cancel_ != nullptr) PQcancel(cancel_, buf, sizeof buf);
  }

  bool broken() const override { return broken_ || PQstatus(conn_) != CONNECTION_OK; }

  // An idle session hears nothing from its server unless the server is ending it (the pool's
  // sessions listen to no channel): anything to read means it is gone or going.
  bool stale() override {
    if (broken()) return true;
    pollfd p{PQsocket(conn_), POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) broken_ = true;
    return broken_;
  }

  // The name of the server-side statement for this text and these parameter types, prepared on
  // first use.
  const std::string& prepared(const std::string& sql, std::vector<Oid>& types) {
    std::string key = sql;
    key += '\x01';
    for (const Oid t : types) key += std::to_string(t) + ",";
    if (auto it = names_.find(key); it != names_.end()) return it->second;
    std::string name = "s" + std::to_string(names_.size() + 1);
    const bool untyped = std::find(types.begin(), types.end(), kUnknownOid) != types.end();
    // A failed PREPARE would abort the transaction around it: the first try of a statement
    // with untyped nulls runs in a savepoint of its own.
    const bool guarded = untyped && inTransaction();
    if (guarded) execScript("SAVEPOINT veridy_prepare");
    PGresult* r =
        PQprepare(conn_, name.c_str(), sql.c_str(), static_cast<int>(types.size()), types.data());
    if (untyped && PQresultStatus(r) == PGRES_FATAL_ERROR) {
      const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
      // A null said nothing of its type and the statement does not either: send it as text.
      if (state != nullptr &&
          (std::strcmp(state, "42P18") == 0 || std::strcmp(state, "42P08") == 0)) {
        PQclear(r);
        if (guarded) execScript("ROLLBACK TO SAVEPOINT veridy_prepare");
        for (Oid& t : types) {
          if (t == kUnknownOid) t = kTextOid;
        }
        r = PQprepare(conn_, name.c_str(), sql.c_str(), static_cast<int>(types.size()),
                      types.data());
      }
    }
    if (guarded && PQresultStatus(r) == PGRES_COMMAND_OK)
      execScript("RELEASE SAVEPOINT veridy_prepare");
    check(r);
    PQclear(r);
    return names_.emplace(std::move(key), std::move(name)).first->second;
  }

  // Throws the result's error, if any (and frees the result then).
  void check(PGresult* r) {
    const ExecStatusType status = PQresultStatus(r);
    if (r != nullptr &&
        (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_EMPTY_QUERY)) {
      return;
    }
    const char* state = r != nullptr ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    std::string message = trimmed(r != nullptr ? PQresultErrorMessage(r) : PQerrorMessage(conn_));
    if (message.empty()) message = trimmed(PQerrorMessage(conn_));
    if (r != nullptr) PQclear(r);
    const std::string sqlstate = state != nullptr ? state : "";
    int code = codeFor(sqlstate);
    if (PQstatus(conn_) != CONNECTION_OK) {
      broken_ = true;
      code = Error::kIOError;
    }
    throw Error(message, code, sqlstate);
  }

  PGconn* raw() const { return conn_; }
  bool readOnly() const { return options_.readOnly; }

 private:
  PGconn* conn_ = nullptr;
  PGcancel* cancel_ = nullptr;
  PostgresOptions options_;
  bool broken_ = false;
  std::unordered_map<std::string, std::string> names_;
};

bool PostgresStatement::step() {
  if (!ran_) {
    run();
    ran_ = true;
  }
  return ++row_ < rows_;
}

void PostgresStatement::run() {
  const std::string& name = conn_.prepared(sql_, types_);
  std::vector<const char*> params(values_.size());
  for (std::size_t i = 0; i < values_.size(); ++i)
    params[i] = nulls_[i] ? nullptr : values_[i].c_str();
  const bool own = write_ && !conn_.readOnly() && !conn_.inTransaction();
  if (own) conn_.beginWrite();
  PGresult* r = PQexecPrepared(conn_.raw(), name.c_str(), static_cast<int>(params.size()),
                               params.data(), nullptr, nullptr, 0);
  try {
    conn_.check(r);
  } catch (...) {
    if (own && !conn_.broken()) {
      try {
        conn_.execScript("ROLLBACK");
      } catch (const std::exception&) {
        // The first error is the one to tell.
      }
    }
    throw;
  }
  result_ = r;
  rows_ = PQntuples(r);
  const char* tuples = PQcmdTuples(r);
  changes_ = tuples != nullptr && *tuples != '\0' ? std::strtoll(tuples, nullptr, 10) : 0;
  if (own) conn_.commit();
}

}  // namespace

std::unique_ptr<Driver> OpenPostgres(const std::string& url, PostgresOptions options) {
  return std::make_unique<PostgresDriver>(url, options);
}

bool IsPostgresURL(std::string_view url) {
  return url.starts_with("postgresql://") || url.starts_with("postgres://");
}

std::string RedactURL(const std::string& url) {
  std::string out = url;
  const auto scheme = out.find("://");
  if (scheme != std::string::npos) {
    const auto at = out.find('@', scheme + 3);
    const auto slash = out.find('/', scheme + 3);
    if (at != std::string::npos && (slash == std::string::npos || at < slash)) {
      const auto colon = out.find(':', scheme + 3);
      if (colon != std::string::npos && colon < at) out.replace(colon + 1, at - colon - 1, "***");
    }
  }
  // password=... among the parameters
  for (std::size_t p = out.find("password="); p != std::string::npos;
       p = out.find("password=", p + 1)) {
    const auto end = out.find('&', p);
    out.replace(p + 9, (end == std::string::npos ? out.size() : end) - p - 9, "***");
  }
  return out;
}

}  // namespace veridy::db
