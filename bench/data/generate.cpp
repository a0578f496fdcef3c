// veridy-bench-data: fills a data directory with a back office of realistic size, written through
// the service's own start-up (App::New opens, migrates and completes the configuration), so the
// schema, indexes and stored time format are exactly the server's. It then signs access tokens
// with that same App, so they are valid for a server started on the same configuration file.
// It writes to whichever database that configuration names, SQLite's file in data_dir or the
// PostgreSQL database of database_url, the same rows on either.
//
// The shape is fixed and deterministic: the first document has exactly 1,000 recipients (the
// status page to measure), the other active documents share the remaining assignments; half of
// all assignments are acknowledged, a quarter are only viewed, the rest are untouched. Every
// figure is printed as key=value on one line for bench/run-data.
//
// `--set notify` makes the small set of bench/run-notify instead: one document whose active
// recipients each have an e-mail address, a Slack handle and a Rocket.Chat username, written
// through the stores exactly as the back office writes them.
//
// Every user belongs to the group "All staff" (20,000 members) and to one of 40 departments
// (500 each): the users list by group and the assignment of a whole group are measured on them.

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "app/app.h"
#include "base/password.h"
#include "base/timefmt.h"
#include "base/uuid.h"
#include "db/database.h"
#include "db/models.h"
#include "store/stores.h"

namespace {

using namespace veridy;
using Clock = std::chrono::steady_clock;

constexpr const char* kUsage = R"(usage:
  veridy-bench-data --config FILE --admin-email E --admin-password P --pairs-out FILE
                    [--pairs 20000] [--scale 1] [--export-recipients 0]
  veridy-bench-data --set notify --config FILE --admin-email E --admin-password P
                    [--recipients 1000]
The configuration file must name an empty data_dir; its cookie secret is created if missing.
)";

constexpr int kDocuments = 2000;
constexpr int kArchivedDocuments = 40;  // the last ones; they keep their rows
constexpr int kUsers = 20000;
constexpr int kAssignments = 200000;  // at scale 1; --scale multiplies it, and with it the
                                      // openings and acknowledgments, but not the documents,
                                      // the users or the status document's 1,000 recipients
constexpr int kStatusRecipients = 1000;
// Groups: one of every user (archived ones too, as memberships outlive an archiving), and each
// user in one of kDepartments departments.
constexpr int kDepartments = 40;
constexpr int kViewsPerAcknowledged = 6;
constexpr int kViewsPerViewedOnly = 8;
// Rows per transaction: big enough that commits cost little, small enough that the write-ahead
// log and the page cache stay in the low hundreds of megabytes. (Ten times larger batches with
// a cache to match were measured no faster: inserting into the indexes is what takes the time.)
constexpr int kBatch = 50000;

class Args {
 public:
  Args(int argc, char** argv) {
    for (int i = 1; i < argc; i += 2) {
      const std::string key = argv[i];
      if (key.rfind("--", 0) != 0 || i + 1 >= argc)
        throw std::invalid_argument("bad argument " + key);
      values_[key.substr(2)] = argv[i + 1];
    }
  }
  std::string text(const std::string& key, const std::string& fallback = {}) const {
    const auto it = values_.find(key);
    if (it != values_.end()) return it->second;
    if (fallback.empty()) throw std::invalid_argument("--" + key + " is required");
    return fallback;
  }
  std::uint64_t number(const std::string& key, std::uint64_t fallback) const {
    const auto it = values_.find(key);
    return it == values_.end() ? fallback : std::stoull(it->second);
  }

 private:
  std::map<std::string, std::string> values_;
};

// Names with mixed case and letters outside ASCII, so the pages' Unicode-aware sorting does
// the work it does with real names.
constexpr const char* kFirstNames[] = {
    "Anna",  "bruno", "Chloé", "Dmitri", "Élodie", "Farah",  "Günter", "hana",    "Ines",
    "Jonas", "Kåre",  "Lena",  "Łukasz", "Maya",   "Noël",   "Olga",   "Pádraig", "Quinn",
    "Rosa",  "Søren", "Tomás", "Ulla",   "Vera",   "Wiebke", "Xiao",   "Yusuf",   "Zoë"};
constexpr const char* kLastNames[] = {
    "Andersen", "Bauer",  "Castillo", "de Vries",  "Eriksson", "Fischer",  "García",  "Horváth",
    "Ibrahim",  "Jensen", "Kowalski", "Lindqvist", "Müller",   "Nakamura", "O'Brien", "Petrov",
    "Quintero", "Rossi",  "Schäfer",  "Tanaka",    "Üzüm",     "van Dijk", "Weiß",    "Yilmaz"};

template <std::size_t N>
constexpr std::size_t countOf(const char* const (&)[N]) {
  return N;
}

// Every hundredth user, 200 in all, is archived and keeps its rows.
bool archivedUser(int u) {
  return u % 100 == 99;
}
bool archivedDocument(int d) {
  return d >= kDocuments - kArchivedDocuments;
}

struct Assignment {
  int document;
  int user;
};

// Which users each document is assigned to. Document 0 gets the first 1,000 active users;
// documents 1.. share the rest with a stride, so every pair is distinct.
std::vector<Assignment> planAssignments(int scale) {
  const int assignments = kAssignments * scale;
  std::vector<Assignment> out;
  out.reserve(static_cast<std::size_t>(assignments));
  for (int u = 0; static_cast<int>(out.size()) < kStatusRecipients; ++u) {
    if (!archivedUser(u)) out.push_back({0, u});
  }
  const int others = kDocuments - 1;
  const int rest = assignments - kStatusRecipients;
  for (int d = 1; d <= others; ++d) {
    const int count = rest / others + (d <= rest % others ? 1 : 0);
    const int start = (d * 7919) % kUsers;
    // 3 is coprime to 20,000, so fewer than 20,000 steps (about 100 a document per scale)
    // never revisit a user.
    for (int k = 0; k < count; ++k) out.push_back({d, (start + 3 * k) % kUsers});
  }
  return out;
}

std::string slugOf(int d) {
  return fmt::format("policy-{:04d}", d);
}

// Generation only: a crash would just mean generating again, so this session's commits need not
// wait for the disk. The server opens its own connections with its own, durable, settings.
void withoutFlushes(db::Connection& c, bool largeCache) {
  if (c.engine() == db::Engine::kPostgres) {
    c.execScript("SET synchronous_commit = off");
  } else {
    c.execScript(largeCache ? "PRAGMA synchronous=OFF; PRAGMA cache_size=-262144;"
                            : "PRAGMA synchronous=OFF;");
  }
}

// SQLite's write-ahead log folded into the file between the large steps, so it never grows far.
void checkpoint(db::Connection& c) {
  if (c.engine() == db::Engine::kSQLite) c.execScript("PRAGMA wal_checkpoint(TRUNCATE)");
}

// Leaves the database as a running installation would have it before the server starts on it:
// SQLite's write-ahead log folded into the file; on PostgreSQL, the dead rows of the chain's and
// the revisions' updates gone and the planner's statistics written, which autovacuum does within
// a minute or so of a load this size.
void settle(db::Connection& c) {
  c.execScript(c.engine() == db::Engine::kPostgres ? "VACUUM (ANALYZE)"
                                                   : "PRAGMA wal_checkpoint(TRUNCATE)");
}

// Rows of one table written a few hundred to a statement: far fewer round trips, and on
// PostgreSQL one firing of the table's statement-level summary triggers a batch instead of one a
// row. The rows, and their order, are those of one statement a row. Values are kept as the
// statement binds them.
class RowBatch {
 public:
  // `head` is the statement up to VALUES; `before` is flushed first whenever this one is, so
  // that its rows always go in ahead of this one's (the openings before their acknowledgment).
  RowBatch(db::Connection& c, std::string head, int columns, RowBatch* before = nullptr)
      : c_(c), head_(std::move(head)), columns_(columns), before_(before) {}

  template <typename... Args>
  void add(const Args&... values) {
    static_assert(sizeof...(Args) > 0);
    if (static_cast<int>(sizeof...(Args)) != columns_) throw std::logic_error("wrong column count");
    (push(values), ...);
    if (values_.size() == static_cast<std::size_t>(columns_ * kRows)) flush();
  }

  void flush() {
    if (before_ != nullptr) before_->flush();
    if (values_.empty()) return;
    const int rows = static_cast<int>(values_.size()) / columns_;
    auto q = c_.query(statement(rows));
    int idx = 1;
    for (const Value& v : values_) std::visit([&](const auto& x) { q->bind(idx++, x); }, v);
    while (q->step()) {
    }
    values_.clear();
  }

 private:
  static constexpr int kRows = 500;  // 4,000 parameters at 8 columns: within both engines' limits
  using Value = std::variant<db::Null, std::string, std::int64_t>;

  void push(const std::string& v) { values_.emplace_back(v); }
  void push(const char* v) { values_.emplace_back(std::string(v)); }
  void push(base::Time v) { values_.emplace_back(base::FormatDBTime(v)); }
  void push(bool v) { values_.emplace_back(std::int64_t{v ? 1 : 0}); }
  void push(std::int64_t v) { values_.emplace_back(v); }
  template <typename T>
  void push(const std::optional<T>& v) {
    if (v) {
      push(*v);
    } else {
      values_.emplace_back(db::kNull);
    }
  }

  const std::string& statement(int rows) {
    std::string& sql = statements_[rows];
    if (sql.empty()) {
      std::string row = "(";
      for (int i = 0; i < columns_; ++i) row += i == 0 ? "?" : ", ?";
      row += ")";
      sql = head_ + " VALUES " + row;
      for (int r = 1; r < rows; ++r) sql += ", " + row;
    }
    return sql;
  }

  db::Connection& c_;
  std::string head_;
  int columns_;
  RowBatch* before_;
  std::vector<Value> values_;
  std::map<int, std::string> statements_;
};

class Generator {
 public:
  Generator(app::App& application, int scale)
      : app_(application), scale_(scale), now_(std::chrono::floor<std::chrono::seconds>(base::Now())) {}

  void Run(const std::string& adminEmail, const std::string& adminPassword) {
    db::Lease lease = app_.DB().acquire();
    auto& c = *lease;
    withoutFlushes(c, true);
    c.beginWrite();
    insertAdmin(c, adminEmail, adminPassword);
    insertDocuments(c);
    insertUsers(c);
    insertGroups(c);
    c.commit();
    const std::vector<Assignment> plan = planAssignments(scale_);
    insertAssignments(c, plan);
    insertAccessLogsAndAcknowledgments(c, plan);
    checkpoint(c);
    plan_ = plan;
  }

  // Tokens for assigned, active recipients of active documents who have not acknowledged yet,
  // spread over all such documents, so that views and acknowledgments do real work.
  std::size_t WritePairs(const std::string& path, std::size_t wanted) const {
    std::ofstream out(path, std::ios::trunc);
    std::size_t written = 0;
    // A prime stride walks the plan in an order that mixes documents.
    const std::size_t n = plan_.size();
    for (std::size_t step = 0, i = 0; step < n && written < wanted; ++step, i = (i + 7919) % n) {
      const Assignment& a = plan_[i];
      if (acknowledged(i) || archivedUser(a.user) || archivedDocument(a.document)) continue;
      out << slugOf(a.document) << ' '
          << app_.TokenManager().Generate(documentIDs_[a.document], userIDs_[a.user]) << '\n';
      ++written;
    }
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path);
    return written;
  }

  // One more document, assigned to the first `recipients` users (archived ones too) and
  // acknowledged by every third: the export to measure. Returns its id.
  std::string AddExportDocument(int recipients) {
    if (recipients > kUsers) throw std::invalid_argument("--export-recipients must be at most 20000");
    db::Lease lease = app_.DB().acquire();
    auto& c = *lease;
    withoutFlushes(c, false);
    c.beginWrite();
    const std::string id = base::NewUUID();
    const base::Time created = ago(3600);
    c.exec(
        "INSERT INTO documents (id, created_at, updated_at, friendly_name, type, link_slug, "
        "link_target) VALUES (?, ?, ?, ?, ?, ?, ?)",
        id, created, created, "Code of conduct, everyone", db::kDocumentTypeLink, "everyone",
        "https://intranet.example.com/policies/everyone");
    for (int u = 0; u < recipients; ++u) {
      c.exec(
          "INSERT INTO assignments (id, created_at, updated_at, document_id, user_id) "
          "VALUES (?, ?, ?, ?, ?)",
          base::NewUUID(), created, created, id, userIDs_[static_cast<std::size_t>(u)]);
      if (u % 3 == 0) {
        const base::Time at = ago(1800 - u % 1000);
        c.exec(
            "INSERT INTO acknowledgments (id, created_at, updated_at, document_id, user_id, "
            "acknowledged_at, ip, user_agent) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
            base::NewUUID(), at, at, id, userIDs_[static_cast<std::size_t>(u)], at,
            fmt::format("10.9.{}.{}", u / 250 % 250, u % 250 + 1), "Mozilla/5.0 (X11; Linux x86_64), \"quoted\"");
      }
    }
    c.commit();
    return id;
  }

  const std::string& StatusDocumentID() const { return documentIDs_[0]; }

  // Every tenth active document, the status document among them, is in its second version, as
  // after a revision: its earlier openings and acknowledgments are superseded rows, and half of
  // its recipients show an acknowledgment of version 1. Run after the chain is built, as the
  // service would. Returns how many documents were revised.
  int ReviseDocuments() {
    store::Documents documents(app_.DB());
    int revised = 0;
    for (int d = 0; d < kDocuments - kArchivedDocuments; d += 10) {
      const std::optional<db::Document> doc = documents.findActive(documentIDs_[static_cast<std::size_t>(d)]);
      if (!doc) continue;
      store::DocumentChange change{doc->FriendlyName, doc->LinkSlug, doc->LinkTarget, std::nullopt};
      if (documents.publishVersion(doc->ID, change, "Revised: section 2 rewritten")) ++revised;
    }
    return revised;
  }
  // The document the group assignment is measured on: active, with about 100 recipients.
  const std::string& GroupDocumentID() const { return documentIDs_[1]; }
  const std::string& AllStaffGroupID() const { return groupIDs_[0]; }
  const std::string& DepartmentGroupID() const { return groupIDs_[1]; }
  std::uint64_t accessLogs = 0;
  std::uint64_t acknowledgments = 0;

 private:
  static bool acknowledged(std::size_t i) { return i % 2 == 0; }
  static bool viewedOnly(std::size_t i) { return i % 4 == 1; }

  // A time `secondsAgo` before the start of the run, as the server stores times.
  base::Time ago(std::int64_t secondsAgo) const { return now_ - std::chrono::seconds(secondsAgo); }

  void insertAdmin(db::Connection& c, const std::string& email, const std::string& password) {
    db::Admin admin;
    db::BeforeCreate(admin, now_);
    c.exec(
        "INSERT INTO admins (id, created_at, updated_at, email, password_hash, "
        "force_password_reset) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        admin.ID, admin.CreatedAt, admin.UpdatedAt, email, base::HashPassword(password), false);
  }

  void insertDocuments(db::Connection& c) {
    documentIDs_.reserve(kDocuments);
    for (int d = 0; d < kDocuments; ++d) {
      const std::string id = base::NewUUID();
      documentIDs_.push_back(id);
      const base::Time created = ago(3600LL * 24 * 365 - d * 3600LL * 4);
      std::optional<base::Time> deleted;
      if (archivedDocument(d)) deleted = ago(3600LL * 24);
      // Every fifth document has a due date: half of them a month ago, half ten days ahead.
      std::optional<base::Time> due;
      if (d % 5 == 3) due = d % 10 == 3 ? ago(3600LL * 24 * 30) : ago(-3600LL * 24 * 10);
      c.exec(
          "INSERT INTO documents (id, created_at, updated_at, friendly_name, type, link_slug, "
          "link_target, deleted_at, due_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
          id, created, created,
          fmt::format("Policy {:04d}: {} handbook", d, kLastNames[d % countOf(kLastNames)]),
          db::kDocumentTypeLink, slugOf(d),
          fmt::format("https://intranet.example.com/policies/{}", slugOf(d)), deleted, due);
    }
  }

  void insertUsers(db::Connection& c) {
    userIDs_.reserve(kUsers);
    for (int u = 0; u < kUsers; ++u) {
      const std::string id = base::NewUUID();
      userIDs_.push_back(id);
      const char* first = kFirstNames[u % countOf(kFirstNames)];
      const char* last = kLastNames[(u / countOf(kFirstNames)) % countOf(kLastNames)];
      const base::Time created = ago(3600LL * 24 * 400 - u * 60LL);
      std::optional<base::Time> deleted;
      if (archivedUser(u)) deleted = ago(3600LL * 24 * 2);
      std::optional<std::string> slack;
      if (u % 3 == 0) slack = fmt::format("user{}", u);
      c.exec(
          "INSERT INTO users (id, created_at, updated_at, name, email, slack_handle, deleted_at) "
          "VALUES (?, ?, ?, ?, ?, ?, ?)",
          id, created, created, fmt::format("{} {} {}", first, last, u),
          fmt::format("user{}@example.com", u), slack, deleted);
    }
  }

  void insertGroups(db::Connection& c) {
    const auto group = [&](const std::string& name) {
      db::Group g;
      db::BeforeCreate(g, ago(3600LL * 24 * 300));
      c.exec("INSERT INTO groups (id, created_at, updated_at, name, name_key) VALUES (?, ?, ?, ?, ?)",
             g.ID, g.CreatedAt, g.UpdatedAt, name, store::Groups::nameKey(name));
      groupIDs_.push_back(g.ID);
    };
    group("All staff");
    for (int d = 0; d < kDepartments; ++d) group(fmt::format("Department {:02d}", d));
    const base::Time joined = ago(3600LL * 24 * 250);
    const auto join = [&](const std::string& user, const std::string& groupID) {
      c.exec("INSERT INTO user_groups (id, created_at, updated_at, user_id, group_id) VALUES (?, ?, ?, ?, ?)",
             base::NewUUID(), joined, joined, user, groupID);
    };
    for (int u = 0; u < kUsers; ++u) {
      const std::string& id = userIDs_[static_cast<std::size_t>(u)];
      join(id, groupIDs_[0]);
      join(id, groupIDs_[1 + static_cast<std::size_t>(u % kDepartments)]);
    }
  }

  void insertAssignments(db::Connection& c, const std::vector<Assignment>& plan) {
    for (std::size_t i = 0; i < plan.size(); ++i) {
      if (i % kBatch == 0) {
        if (i > 0) c.commit();
        c.beginWrite();
      }
      const std::string created =
          base::FormatDBTime(ago(3600LL * 24 * 200 - static_cast<std::int64_t>(i % 86400)));
      // About one recipient in a hundred has a due date of their own, five days ago.
      std::optional<base::Time> due;
      if (i % 97 == 5) due = ago(3600LL * 24 * 5);
      c.exec(
          "INSERT INTO assignments (id, created_at, updated_at, document_id, user_id, due_at) "
          "VALUES (?, ?, ?, ?, ?, ?)",
          base::NewUUID(), created, created, documentIDs_[plan[i].document],
          userIDs_[plan[i].user], due);
    }
    c.commit();
  }

  void insertAccessLogsAndAcknowledgments(db::Connection& c, const std::vector<Assignment>& plan) {
    RowBatch openings(c,
                      "INSERT INTO access_logs (id, created_at, updated_at, document_id, user_id, "
                      "ip, user_agent, accessed_at)",
                      8);
    RowBatch acks(c,
                  "INSERT INTO acknowledgments (id, created_at, updated_at, document_id, user_id, "
                  "acknowledged_at, ip, user_agent)",
                  8, &openings);
    std::uint64_t rows = 0;
    c.beginWrite();
    const auto counted = [&] {
      if (++rows % kBatch == 0) {
        acks.flush();
        c.commit();
        c.beginWrite();
      }
    };
    for (std::size_t i = 0; i < plan.size(); ++i) {
      const int views = acknowledged(i) ? kViewsPerAcknowledged
                        : viewedOnly(i) ? kViewsPerViewedOnly
                                        : 0;
      const std::string& doc = documentIDs_[plan[i].document];
      const std::string& user = userIDs_[plan[i].user];
      const std::int64_t base =
          3600LL * 24 * 150 - static_cast<std::int64_t>((i * 37) % (3600 * 24 * 100));
      for (int v = 0; v < views; ++v) {
        // Formatted once: the row holds the same time three times.
        const std::string at = base::FormatDBTime(ago(base - v * 1800LL));
        openings.add(
            base::NewUUID(), at, at, doc, user, fmt::format("10.{}.{}.{}", i % 200, v, i % 250 + 1),
            "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 "
            "Safari/537.36",
            at);
        ++accessLogs;
        counted();
      }
      if (acknowledged(i)) {
        const std::string at = base::FormatDBTime(ago(base - views * 1800LL));
        acks.add(
            base::NewUUID(), at, at, doc, user, at, fmt::format("10.{}.0.{}", i % 200, i % 250 + 1),
            "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15");
        ++acknowledgments;
        counted();
      }
    }
    c.commit();
  }

  app::App& app_;
  int scale_;
  base::Time now_;
  std::vector<std::string> documentIDs_;
  std::vector<std::string> userIDs_;
  std::vector<std::string> groupIDs_;  // "All staff", then the departments
  std::vector<Assignment> plan_;
};

// One document assigned to `recipients` active users who can each be reached on all three
// channels, and the administrator. Written through the stores, so the rows are the ones the back
// office would write for the same input.
int runNotifySet(const Args& args, app::App& application, Clock::time_point started) {
  const std::uint64_t recipients = args.number("recipients", 1000);
  if (recipients == 0) throw std::invalid_argument("--recipients must be positive");
  store::Stores stores(application.DB());

  db::Admin admin;
  admin.Email = args.text("admin-email");
  admin.PasswordHash = base::HashPassword(args.text("admin-password"));
  if (!stores.admins.createFirst(admin)) throw std::runtime_error("an administrator exists already");

  db::Document doc;
  // Not ASCII, so every e-mail subject needs its encoded form.
  doc.FriendlyName = "Informationssicherheit: Richtlinie für Schäfer & Co";
  doc.Type = db::kDocumentTypeLink;
  doc.LinkSlug = "notify-bench";
  doc.LinkTarget = "https://intranet.example.com/policies/notify-bench";
  stores.documents.create(doc);

  std::set<std::string> assigned;
  for (std::uint64_t u = 0; u < recipients; ++u) {
    store::UserFields fields;
    fields.Name = fmt::format("{} {} {}", kFirstNames[u % countOf(kFirstNames)],
                              kLastNames[(u / countOf(kFirstNames)) % countOf(kLastNames)], u);
    fields.Email = fmt::format("user{}@example.com", u);
    fields.SlackHandle = fmt::format("user{}", u);
    fields.RocketChatUsername = fmt::format("user.{}", u);
    assigned.insert(stores.users.create(fields).ID);
  }
  stores.assignments.replaceActive(doc.ID, assigned);
  settle(*application.DB().acquire());

  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  std::cout << fmt::format(
      "documents={} users={} assignments={} admins={} notify_document={} notify_recipients={} "
      "seconds={:.1f}\n",
      stores.documents.countActive(), stores.users.countActive(),
      stores.assignments.activeRecipients(doc.ID).size(), stores.admins.count(), doc.ID,
      recipients, seconds);
  return 0;
}

int run(const Args& args) {
  const auto started = Clock::now();
  app::Options options;
  options.Config.ConfigPath = args.text("config");
  std::unique_ptr<app::App> application = app::App::New(options);
  {
    auto lease = application->DB().acquire();
    if (lease->scalar("SELECT count(*) FROM documents") > 0 ||
        lease->scalar("SELECT count(*) FROM admins") > 0)
      throw std::runtime_error("the data directory already holds data; generate into an empty one");
  }
  const std::string set = args.text("set", "full");
  if (set == "notify") return runNotifySet(args, *application, started);
  if (set != "full") throw std::invalid_argument("--set must be full or notify");
  const auto scale = args.number("scale", 1);
  if (scale < 1 || scale > 50) throw std::invalid_argument("--scale must be between 1 and 50");
  Generator generator(*application, static_cast<int>(scale));
  generator.Run(args.text("admin-email"), args.text("admin-password"));
  const auto exportRecipients = args.number("export-recipients", 0);
  if (exportRecipients > 20000) throw std::invalid_argument("--export-recipients must be at most 20000");
  const std::string exportDocument =
      exportRecipients > 0 ? generator.AddExportDocument(static_cast<int>(exportRecipients)) : "";
  const double fillSeconds = std::chrono::duration<double>(Clock::now() - started).count();
  // The rows went in directly; the service's own first-start step enters them in the audit
  // chain, oldest first, as it does for a database from before the chain.
  const auto chainStarted = Clock::now();
  const std::int64_t chained = store::AuditChain(application->DB()).chainEarlierRows();
  checkpoint(*application->DB().acquire());
  const double chainSeconds = std::chrono::duration<double>(Clock::now() - chainStarted).count();
  const int revised = generator.ReviseDocuments();
  settle(*application->DB().acquire());
  const std::size_t pairs =
      generator.WritePairs(args.text("pairs-out"), args.number("pairs", 20000));
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();

  auto lease = application->DB().acquire();
  std::cout << fmt::format(
      "documents={} users={} assignments={} access_logs={} acknowledgments={} admins={} "
      "status_document={} status_recipients={} pairs={} fill_seconds={:.1f} chain_entries={} "
      "chain_seconds={:.1f} revised_documents={} superseded_acknowledgments={} export_document={} "
      "groups={} memberships={} group_all={} group_department={} group_document={} "
      "seconds={:.1f}\n",
      lease->scalar("SELECT count(*) FROM documents"), lease->scalar("SELECT count(*) FROM users"),
      lease->scalar("SELECT count(*) FROM assignments"),
      lease->scalar("SELECT count(*) FROM access_logs"),
      lease->scalar("SELECT count(*) FROM acknowledgments"),
      lease->scalar("SELECT count(*) FROM admins"), generator.StatusDocumentID(),
      lease->scalar("SELECT count(*) FROM assignments WHERE document_id = ?",
                    generator.StatusDocumentID()),
      pairs, fillSeconds, chained, chainSeconds, revised,
      lease->scalar("SELECT count(*) FROM superseded_acknowledgments"),
      exportDocument.empty() ? "-" : exportDocument, lease->scalar("SELECT count(*) FROM groups"),
      lease->scalar("SELECT count(*) FROM user_groups"), generator.AllStaffGroupID(),
      generator.DepartmentGroupID(), generator.GroupDocumentID(), seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(Args(argc, argv));
  } catch (const std::invalid_argument& e) {
    std::cerr << "veridy-bench-data: " << e.what() << "\n" << kUsage;
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "veridy-bench-data: " << e.what() << "\n";
    return 1;
  }
}
