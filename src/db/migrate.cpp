#include "db/migrate.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "db/postgres_driver.h"
#include "db/summary_counters.h"

namespace veridy::db {

namespace {

struct ColumnDef {
  std::string_view name;
  std::string_view type;
  bool notNull = false;
  // Used only when the column is added to a table that already has rows.
  std::string_view fillValue = "";
  // The value of a row whose insert leaves the column out, for columns added after other
  // writers (older statements, tools working on the file) existed.
  std::string_view defaultValue = "";
};

struct ForeignKeyDef {
  std::string_view name;
  std::string_view column;
  std::string_view parent;
  bool cascade;
};

struct IndexDef {
  std::string_view name;
  std::string_view columns;  // already quoted, comma-separated
  bool unique;
};

struct TableDef {
  std::string_view name;
  std::vector<ColumnDef> columns;
  std::string_view primaryKey;
  std::vector<ForeignKeyDef> foreignKeys;
  std::vector<IndexDef> indexes;
};

const std::vector<ColumnDef> kBase = {
    {"id", "char(36)"}, {"created_at", "datetime"}, {"updated_at", "datetime"}};

std::vector<ColumnDef> withBase(std::vector<ColumnDef> rest) {
  std::vector<ColumnDef> all = kBase;
  all.insert(all.end(), rest.begin(), rest.end());
  return all;
}

// The columns of an opening and of an acknowledgment, shared by the tables of the current
// version's rows and of the superseded ones, which hold the same rows unchanged.
std::vector<ColumnDef> openingColumns() {
  return withBase({{"document_id", "char(36)", true, "''"},
                   {"user_id", "char(36)", true, "''"},
                   {"ip", "text", true, "''"},
                   {"user_agent", "text", true, "''"},
                   {"accessed_at", "datetime"},
                   {"chain_seq", "integer"},
                   {"version", "integer", true, "1", "1"}});
}

std::vector<ColumnDef> acknowledgmentColumns() {
  return withBase({{"document_id", "char(36)", true, "''"},
                   {"user_id", "char(36)", true, "''"},
                   {"acknowledged_at", "datetime", true, "''"},
                   {"ip", "text"},
                   {"user_agent", "text"},
                   // The document's content hash when it was acknowledged.
                   {"content_sha256", "text"},
                   {"chain_seq", "integer"},
                   {"version", "integer", true, "1", "1"}});
}

std::vector<ColumnDef> superseded(std::vector<ColumnDef> columns) {
  columns.push_back({"superseded_at", "datetime"});
  return columns;
}

// Tables in creation order: parents before the tables that refer to them.
const std::vector<TableDef>& tables() {
  static const std::vector<TableDef> kDefs = {
      {"admins",
       withBase({{"email", "text", true, "''"},
                 {"password_hash", "text", true, "''"},
                 {"force_password_reset", "numeric", true, "0"}}),
       "id",
       {},
       {{"idx_admins_email", "`email`", true}}},
      {"users",
       withBase({{"name", "text", true, "''"},
                 {"email", "text"},
                 {"slack_handle", "text"},
                 {"rocket_chat_username", "text"},
                 {"deleted_at", "datetime"}}),
       "id",
       {},
       {{"idx_users_deleted_at", "`deleted_at`", false}}},
      {"documents",
       withBase({{"friendly_name", "text", true, "''"},
                 {"type", "text", true, "'link'"},
                 {"link_slug", "text", true, "''"},
                 {"link_target", "text"},
                 {"uploaded_path", "text"},
                 {"original_filename", "text"},
                 {"mime_type", "text"},
                 {"deleted_at", "datetime"},
                 // SHA-256 of the uploaded bytes, or of the link target, as 64 hex digits.
                 {"content_sha256", "text"},
                 {"due_at", "datetime"},
                 {"reminder_every_days", "integer"},
                 {"reminder_max", "integer"},
                 {"reminder_lead_days", "integer"},
                 // The version recipients acknowledge now; raised by publishing a new version
                 // (store::Documents::publishVersion), which moves the earlier version's
                 // openings and acknowledgments to the superseded_ tables.
                 {"version", "integer", true, "1", "1"},
                 {"version_at", "datetime"},
                 {"version_note", "text"},
                 // Acknowledgments are refused until the recipient has opened the document
                 // itself (a row in file_openings for the current version).
                 {"require_opening", "numeric", true, "0", "0"}}),
       "id",
       {},
       {{"idx_documents_deleted_at", "`deleted_at`", false}}},
      {"assignments",
       withBase({{"document_id", "char(36)", true, "''"},
                 {"user_id", "char(36)", true, "''"},
                 {"due_at", "datetime"},
                 {"reminders_sent", "integer"},
                 {"last_reminded_at", "datetime"},
                 // Set when joining a group assigned the document live while its reminders
                 // were on: the document's notification is owed, and the reminders service
                 // sends it and clears the mark.
                 {"join_notice_at", "datetime"}}),
       "id",
       {{"fk_documents_assignments", "document_id", "documents", true},
        {"fk_users_assignments", "user_id", "users", false}},
       {{"asg_user_doc", "`document_id`,`user_id`", true},
        {"idx_assignments_user_id", "`user_id`", false}}},
      {"access_logs",
       openingColumns(),
       "id",
       {{"fk_documents_access_logs", "document_id", "documents", true},
        {"fk_users_access_logs", "user_id", "users", false}},
       {{"acc_user_doc", "`document_id`,`user_id`", false},
        {"idx_access_logs_user_id", "`user_id`", false},
        {"idx_access_logs_accessed_at", "`accessed_at`", false}}},
      {"acknowledgments",
       acknowledgmentColumns(),
       "id",
       {{"fk_documents_acknowledgments", "document_id", "documents", true},
        {"fk_users_acknowledgments", "user_id", "users", false}},
       {{"ack_user_doc", "`document_id`,`user_id`", true},
        {"idx_acknowledgments_acknowledged_at", "`acknowledged_at`", false}}},
      // What earlier versions of a document were: one row per version that a newer one replaced.
      // An earlier version's upload stays on disk until the document is purged.
      {"document_versions",
       withBase({{"document_id", "char(36)", true, "''"},
                 {"version", "integer", true, "1", "1"},
                 {"type", "text", true, "'link'"},
                 {"link_target", "text"},
                 {"uploaded_path", "text"},
                 {"original_filename", "text"},
                 {"mime_type", "text"},
                 {"content_sha256", "text"},
                 {"note", "text"},
                 {"published_at", "datetime"},
                 {"superseded_at", "datetime"}}),
       "id",
       {{"fk_document_versions_document", "document_id", "documents", true}},
       {{"idx_document_versions_version", "`document_id`,`version`", true}}},
      // Openings and acknowledgments of earlier versions, moved here unchanged (the audit chain
      // still covers them) when a new version is published.
      {"superseded_access_logs",
       superseded(openingColumns()),
       "id",
       {{"fk_superseded_access_logs_document", "document_id", "documents", true},
        {"fk_superseded_access_logs_user", "user_id", "users", false}},
       {{"idx_superseded_access_logs_pair", "`document_id`,`user_id`", false},
        {"idx_superseded_access_logs_user_id", "`user_id`", false}}},
      {"superseded_acknowledgments",
       superseded(acknowledgmentColumns()),
       "id",
       {{"fk_superseded_acknowledgments_document", "document_id", "documents", true},
        {"fk_superseded_acknowledgments_user", "user_id", "users", false}},
       {{"idx_superseded_acknowledgments_pair", "`document_id`,`user_id`,`version`", true},
        {"idx_superseded_acknowledgments_user_id", "`user_id`", false}}},
      // Openings of the document itself, not of its page: the file downloaded through /f/, or
      // the recipient sent on to a link document's target. Rows stay where they are when a new
      // version is published; their version says which one was opened.
      {"file_openings",
       withBase({{"document_id", "char(36)", true, "''"},
                 {"user_id", "char(36)", true, "''"},
                 {"ip", "text", true, "''"},
                 {"user_agent", "text", true, "''"},
                 {"opened_at", "datetime", true, "''"},
                 {"chain_seq", "integer"},
                 {"version", "integer", true, "1", "1"}}),
       "id",
       {{"fk_file_openings_document", "document_id", "documents", true},
        {"fk_file_openings_user", "user_id", "users", false}},
       {{"idx_file_openings_pair", "`document_id`,`user_id`,`version`", false},
        {"idx_file_openings_user_id", "`user_id`", false}}},
      {"notification_logs",
       withBase({{"document_id", "char(36)", true, "''"},
                 {"user_id", "char(36)", true, "''"},
                 {"channel", "text", true, "''"},
                 {"sent_at", "datetime"},
                 // The notification run that sent it; null for sends of other kinds.
                 {"run_id", "char(36)"}}),
       "id",
       {{"fk_notification_logs_document", "document_id", "documents", true},
        {"fk_notification_logs_user", "user_id", "users", true}},
       {{"idx_notification_logs_document_id", "`document_id`", false},
        {"idx_notification_logs_user_id", "`user_id`", false},
        {"idx_notification_logs_sent_at", "`sent_at`", false}}},
      // Every chat post a channel accepted about a document, with how many people it named.
      // One that named nobody reached the room, not a person: the notification log, which
      // credits people, has no row for it. Per-person rows of the notification log from
      // before this table existed stay as they were written: deliveries to that person.
      {"chat_posts",
       withBase({{"document_id", "char(36)", true, "''"},
                 {"channel", "text", true, "''"},
                 {"kind", "text", true, "''"},  // the outbox kind that sent it
                 {"mentions", "integer", true, "0"},
                 {"posted_at", "datetime"},
                 // The notification run that sent it; null for posts of other kinds.
                 {"run_id", "char(36)"}}),
       "id",
       {{"fk_chat_posts_document", "document_id", "documents", true}},
       {{"idx_chat_posts_document_id", "`document_id`", false}}},
      // The audit chain (store/audit_chain.h). No foreign keys: its entries outlive the rows
      // they record, so that a purge leaves a verifiable record instead of a hole.
      {"audit_chain",
       {{"seq", "integer"},
        {"kind", "text", true, "''"},
        {"record_id", "text", true, "''"},
        {"document_id", "text", true, "''"},
        {"user_id", "text", true, "''"},
        {"at", "text", true, "''"},
        {"row_digest", "text", true, "''"},
        {"hash", "text", true, "''"}},
       "seq",
       {},
       {}},
      // Every outgoing message, written in the transaction that decides to send it and removed
      // once a channel accepted it; document and recipient are null for the daily report.
      {"outbox",
       withBase({{"kind", "text", true, "''"},
                 {"document_id", "char(36)"},
                 {"user_id", "char(36)"},
                 {"channel", "text", true, "''"},
                 {"recipient_name", "text", true, "''"},
                 {"recipient_email", "text"},
                 {"slack_handle", "text"},
                 {"rocket_chat_username", "text"},
                 {"subject", "text", true, "''"},
                 {"body", "text", true, "''"},
                 {"html_body", "text", true, "''"},
                 {"chat_text", "text", true, "''"},
                 {"status", "text", true, "'queued'"},
                 {"attempts", "integer", true, "0"},
                 {"next_attempt_at", "datetime"},
                 {"last_error", "text"},
                 // Who holds a "sending" row and since when: a process that starts takes back
                 // only the claims of processes that are gone.
                 {"claimed_by", "text"},
                 {"claimed_at", "datetime"},
                 // The notification run that queued the row, for its progress; null otherwise.
                 {"run_id", "char(36)"},
                 // An announcement's mentions (JSON: [{"user", "text"}, ...]): whom the post
                 // names, so that its acceptance credits them; null for every other row.
                 {"mentions", "text"}}),
       "id",
       {{"fk_outbox_document", "document_id", "documents", true},
        {"fk_outbox_user", "user_id", "users", true}},
       {{"idx_outbox_due", "`status`,`next_attempt_at`", false},
        {"idx_outbox_document_id", "`document_id`", false},
        {"idx_outbox_user_id", "`user_id`", false},
        {"idx_outbox_created_at", "`created_at`", false}}},
      // Groups of recipients. name_key is the case-folded name (base::FoldCase): names that
      // differ only in case are one group.
      {"groups",
       withBase({{"name", "text", true, "''"}, {"name_key", "text", true, "''"}}),
       "id",
       {},
       {{"idx_groups_name_key", "`name_key`", true}}},
      {"user_groups",
       withBase({{"user_id", "char(36)", true, "''"}, {"group_id", "char(36)", true, "''"}}),
       "id",
       {{"fk_user_groups_user", "user_id", "users", true},
        {"fk_user_groups_group", "group_id", "groups", true}},
       {{"idx_user_groups_pair", "`group_id`,`user_id`", true},
        {"idx_user_groups_user_id", "`user_id`", false}}},
      // A document assigned to a group "live": whoever joins the group later is assigned too.
      {"document_groups",
       withBase({{"document_id", "char(36)", true, "''"}, {"group_id", "char(36)", true, "''"}}),
       "id",
       {{"fk_document_groups_document", "document_id", "documents", true},
        {"fk_document_groups_group", "group_id", "groups", true}},
       {{"idx_document_groups_pair", "`document_id`,`group_id`", true},
        {"idx_document_groups_group_id", "`group_id`", false}}},
      {"settings", {{"key", "text"}, {"value", "text"}, {"updated_at", "datetime"}}, "key", {}, {}},
  };
  return kDefs;
}

std::string quoted(std::string_view name) {
  return "`" + std::string(name) + "`";
}

// The declared types as PostgreSQL spells them. Ids and times stay text: the audit chain's
// digests cover the stored times byte for byte, and timestamptz would round them.
std::string typeFor(Engine engine, std::string_view type) {
  if (engine == Engine::kSQLite) return std::string(type);
  if (type == "integer") return "bigint";
  if (type == "numeric") return "integer";  // the 0/1 flags
  return "text";                            // char(36), datetime, text
}

std::string createTableSQL(const TableDef& t, std::string_view asName,
                           Engine engine = Engine::kSQLite) {
  std::string sql = "CREATE TABLE " + quoted(asName) + " (";
  for (const ColumnDef& c : t.columns) {
    sql += quoted(c.name) + " " + typeFor(engine, c.type);
    if (c.notNull) sql += " NOT NULL";
    if (!c.defaultValue.empty()) sql += " DEFAULT " + std::string(c.defaultValue);
    sql += ",";
  }
  sql += "PRIMARY KEY (" + quoted(t.primaryKey) + ")";
  for (const ForeignKeyDef& fk : t.foreignKeys) {
    sql += ",CONSTRAINT " + quoted(fk.name) + " FOREIGN KEY (" + quoted(fk.column) +
           ") REFERENCES " + quoted(fk.parent) + "(`id`)";
    if (fk.cascade) sql += " ON DELETE CASCADE";
  }
  return sql + ")";
}

std::string createIndexSQL(const TableDef& t, const IndexDef& idx) {
  return std::string("CREATE ") + (idx.unique ? "UNIQUE " : "") + "INDEX IF NOT EXISTS " +
         quoted(idx.name) + " ON " + quoted(t.name) + "(" + std::string(idx.columns) + ")";
}

constexpr Sql kTableExists = Sql::PerEngine(
    "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?",
    "SELECT count(*) FROM information_schema.tables WHERE table_schema = current_schema() "
    "AND table_name = ?");

constexpr Sql kColumns = Sql::PerEngine(
    "SELECT name FROM pragma_table_info(?)",
    "SELECT column_name FROM information_schema.columns WHERE table_schema = current_schema() "
    "AND table_name = ?");

constexpr Sql kForeignKeys = Sql::PerEngine(
    "SELECT \"from\", \"table\" FROM pragma_foreign_key_list(?)",
    "SELECT a.attname, p.relname FROM pg_constraint k "
    "JOIN pg_class c ON c.oid = k.conrelid JOIN pg_class p ON p.oid = k.confrelid "
    "JOIN pg_attribute a ON a.attrelid = k.conrelid AND a.attnum = k.conkey[1] "
    "WHERE k.contype = 'f' AND c.relname = ? AND c.relnamespace = current_schema()::regnamespace");

bool tableExists(Connection& c, std::string_view table) {
  return c.scalar(kTableExists, table) > 0;
}

std::set<std::string> existingColumns(Connection& c, std::string_view table) {
  std::set<std::string> names;
  c.each(
      kColumns, [&](const Row& r) { names.insert(r.text(0)); }, table);
  return names;
}

// (column, parent) pairs of the table's declared foreign keys.
std::set<std::pair<std::string, std::string>> existingForeignKeys(Connection& c,
                                                                  std::string_view table) {
  std::set<std::pair<std::string, std::string>> keys;
  c.each(
      kForeignKeys, [&](const Row& r) { keys.emplace(r.text(0), r.text(1)); }, table);
  return keys;
}

std::string inEngine(Engine engine, std::string sql) {
  if (engine == Engine::kPostgres) std::replace(sql.begin(), sql.end(), '`', '"');
  return sql;
}

// SQLite cannot add a constraint to an existing table, so the table is rebuilt with its full
// definition and its rows copied over, all in one transaction.
void rebuildWithForeignKeys(Database& database, const TableDef& t) {
  auto lease = database.acquire();
  lease->execScript("PRAGMA foreign_keys=OFF");
  try {
    Tx tx(std::move(lease));
    const std::set<std::string> have = existingColumns(tx.conn(), t.name);
    std::string common;
    for (const ColumnDef& c : t.columns) {
      if (!have.contains(std::string(c.name))) continue;
      if (!common.empty()) common += ",";
      common += quoted(c.name);
    }
    // SQLite checks every trigger when a table is renamed, and the summary triggers name the
    // table that is missing for a moment here; they are put back, and recounted, afterwards.
    DropSummaryTriggers(tx.conn());
    const std::string tmp = std::string(t.name) + "__migrating";
    tx->execScript("DROP TABLE IF EXISTS " + quoted(tmp));
    tx->execScript(createTableSQL(t, tmp));
    tx->execScript("INSERT INTO " + quoted(tmp) + " (" + common + ") SELECT " + common + " FROM " +
                   quoted(t.name));
    tx->execScript("DROP TABLE " + quoted(t.name));
    tx->execScript("ALTER TABLE " + quoted(tmp) + " RENAME TO " + quoted(t.name));
    tx.commit();
  } catch (...) {
    auto again = database.acquire();
    again->execScript("PRAGMA foreign_keys=ON");
    throw;
  }
  database.acquire()->execScript("PRAGMA foreign_keys=ON");
}

void migrateTable(Database& database, const TableDef& t) {
  const Engine engine = database.engine();
  {
    auto lease = database.acquire();
    if (!tableExists(*lease, t.name)) {
      lease->execScript(inEngine(engine, createTableSQL(t, t.name, engine)));
    } else {
      const std::set<std::string> have = existingColumns(*lease, t.name);
      for (const ColumnDef& c : t.columns) {
        if (have.contains(std::string(c.name))) continue;
        std::string sql = "ALTER TABLE " + quoted(t.name) + " ADD COLUMN " + quoted(c.name) + " " +
                          typeFor(engine, c.type);
        if (c.notNull) sql += " NOT NULL DEFAULT " + std::string(c.fillValue);
        lease->execScript(inEngine(engine, sql));
      }
    }
  }
  std::vector<const ForeignKeyDef*> missing;
  {
    auto lease = database.acquire();
    const auto keys = existingForeignKeys(*lease, t.name);
    for (const ForeignKeyDef& fk : t.foreignKeys) {
      if (!keys.contains({std::string(fk.column), std::string(fk.parent)})) missing.push_back(&fk);
    }
  }
  if (!missing.empty() && engine == Engine::kSQLite) rebuildWithForeignKeys(database, t);
  auto lease = database.acquire();
  if (engine == Engine::kPostgres) {
    // PostgreSQL adds a constraint in place, checking the rows that are there.
    for (const ForeignKeyDef* fk : missing) {
      lease->execScript(inEngine(
          engine, "ALTER TABLE " + quoted(t.name) + " ADD CONSTRAINT " + quoted(fk->name) +
                      " FOREIGN KEY (" + quoted(fk->column) + ") REFERENCES " + quoted(fk->parent) +
                      "(`id`)" + (fk->cascade ? " ON DELETE CASCADE" : "")));
    }
  }
  for (const IndexDef& idx : t.indexes) lease->execScript(inEngine(engine, createIndexSQL(t, idx)));
}

}  // namespace

namespace {

// What the declarative tables cannot say, in order; each statement may run again at every start.
struct SchemaStep {
  const char* sql;
  const char* what;  // what failed, for the error
  bool sqliteOnly = false;
};
constexpr SchemaStep kSchemaSteps[] = {
    {"DROP INDEX IF EXISTS idx_documents_link_slug", "drop legacy slug index"},
    {"CREATE UNIQUE INDEX IF NOT EXISTS idx_documents_link_slug_active ON documents(link_slug) "
     "WHERE deleted_at IS NULL",
     "create partial slug index"},
    // The users list is paged in name order over active users only; this index hands a page
    // over without sorting every user.
    {"CREATE INDEX IF NOT EXISTS idx_users_active_name ON users(name, id) "
     "WHERE deleted_at IS NULL",
     "create active users name index"},
    // One person, one address: the users form, the import and the users list look for active
    // users whose addresses differ only in letter case (store::Users::caseVariantOwner).
    {"CREATE INDEX IF NOT EXISTS idx_users_active_email_fold ON users(lower(email)) "
     "WHERE deleted_at IS NULL",
     "create active users address index"},
    // Few assignments ever owe a join notice; the reminders service finds them without a scan.
    {"CREATE INDEX IF NOT EXISTS idx_assignments_join_notice ON assignments(join_notice_at) "
     "WHERE join_notice_at IS NOT NULL",
     "create join notice index"},
    // Few assignments carry a due date of their own: the overdue counts and the assign page
    // reach them without walking every assignment, and find all they need in the index.
    {"CREATE INDEX IF NOT EXISTS idx_assignments_due ON assignments(document_id, user_id, "
     "due_at) WHERE due_at IS NOT NULL",
     "create due date override index"},
    // A notification run's progress counts its own rows; most rows belong to no run.
    {"CREATE INDEX IF NOT EXISTS idx_outbox_run ON outbox(run_id, status, channel) "
     "WHERE run_id IS NOT NULL",
     "create outbox run index"},
    {"CREATE INDEX IF NOT EXISTS idx_notification_logs_run ON notification_logs(run_id, channel) "
     "WHERE run_id IS NOT NULL",
     "create notification log run index"},
    {"CREATE INDEX IF NOT EXISTS idx_chat_posts_run ON chat_posts(run_id, channel) "
     "WHERE run_id IS NOT NULL",
     "create chat post run index"},
    // The dashboard's recent sends list the newest posts that named nobody; most posts name
    // someone.
    {"CREATE INDEX IF NOT EXISTS idx_chat_posts_unmentioned ON chat_posts(posted_at) "
     "WHERE mentions = 0",
     "create channel post index"},
    // The service only ever appends to the audit chain; these refuse a change made by mistake.
    // They stop nothing deliberate (the triggers can be dropped), which is what the chain is
    // for.
    {"CREATE TRIGGER IF NOT EXISTS audit_chain_append_only_update BEFORE UPDATE ON audit_chain "
     "BEGIN SELECT RAISE(ABORT, 'the audit chain is append-only'); END;"
     "CREATE TRIGGER IF NOT EXISTS audit_chain_append_only_delete BEFORE DELETE ON audit_chain "
     "BEGIN SELECT RAISE(ABORT, 'the audit chain is append-only'); END;",
     "create audit chain triggers", true},
};

}  // namespace

NewerSchema::NewerSchema(int found)
    : base::Error("the database has schema version " + std::to_string(found) +
                  ", but this release knows versions up to " + std::to_string(kSchemaVersion) +
                  ": it was written by a newer release of Veridy; run that release, or restore a "
                  "backup taken before the upgrade"),
      found_(found) {}

namespace {

void reportCaseVariantAddresses(Connection& conn) {
  // Older releases let two people be given one address in different letter case; such pairs
  // are left as they are (only an administrator knows who is who) and named here once per start.
  constexpr std::size_t kNamed = 20;
  std::vector<std::string> addresses;
  std::int64_t total = 0;
  conn.each(
      "SELECT lower(email) FROM users WHERE deleted_at IS NULL AND email IS NOT NULL "
      "GROUP BY lower(email) HAVING count(DISTINCT email) > 1 ORDER BY 1",
      [&](const Row& r) {
        ++total;
        if (addresses.size() < kNamed) addresses.push_back(r.text(0));
      });
  if (total == 0) return;
  std::string named;
  for (const std::string& a : addresses) named += (named.empty() ? "" : ", ") + a;
  if (total > static_cast<std::int64_t>(addresses.size())) {
    named +=
        " and " + std::to_string(total - static_cast<std::int64_t>(addresses.size())) + " more";
  }
  log::Warn(
      "active users share e-mail addresses that differ only in letter case; nothing was "
      "changed, the users list marks them",
      {{"count", total}, {"addresses", named}});
}

}  // namespace

int SchemaVersion(Connection& conn) {
  if (conn.engine() == Engine::kSQLite) return static_cast<int>(conn.scalar("PRAGMA user_version"));
  if (!tableExists(conn, "schema_version")) return 0;
  return static_cast<int>(conn.scalar("SELECT max(version) FROM schema_version"));
}

namespace {

// On PostgreSQL the migration runs under a session lock, so that instances starting together
// take turns (the second finds everything in place and changes nothing).
class MigrationLock {
 public:
  explicit MigrationLock(Database& database) {
    if (database.engine() != Engine::kPostgres) return;
    lease_.emplace(database.acquire());
    (*lease_)->execScript(lockStatement("pg_advisory_lock"));
  }
  ~MigrationLock() {
    if (!lease_) return;
    try {
      (*lease_)->execScript(lockStatement("pg_advisory_unlock"));
    } catch (const std::exception&) {
      // The session's end releases it too.
    }
  }
  MigrationLock(const MigrationLock&) = delete;
  MigrationLock& operator=(const MigrationLock&) = delete;

 private:
  static std::string lockStatement(const char* function) {
    return std::string("SELECT ") + function + "(" + std::to_string(kLockSpace) + ", " +
           std::to_string(kMigrationLock) + ")";
  }
  std::optional<Lease> lease_;
};

// What PostgreSQL needs beside the tables: the version table, and uuid_v4() as SQLite's
// connections define it.
constexpr const char* kPostgresSupport =
    "CREATE TABLE IF NOT EXISTS schema_version (version integer NOT NULL);"
    "CREATE OR REPLACE FUNCTION uuid_v4() RETURNS text LANGUAGE sql VOLATILE AS "
    "'SELECT gen_random_uuid()::text'";

void recordVersion(Connection& conn) {
  if (conn.engine() == Engine::kSQLite) {
    conn.execScript("PRAGMA user_version = " + std::to_string(kSchemaVersion));
    return;
  }
  conn.execScript(
      "BEGIN; DELETE FROM schema_version; INSERT INTO schema_version (version) VALUES (" +
      std::to_string(kSchemaVersion) + "); COMMIT");
}

}  // namespace

void Automigrate(Database& database) {
  const MigrationLock locked(database);
  if (database.engine() == Engine::kPostgres) {
    try {
      database.acquire()->execScript(kPostgresSupport);
    } catch (const std::exception&) {
      base::RethrowWrapped("create schema version table");
    }
  }
  {
    auto lease = database.acquire();
    const int found = SchemaVersion(*lease);
    if (found > kSchemaVersion) throw NewerSchema(found);
    if (found < kSchemaVersion && tableExists(*lease, "admins")) {
      log::Info(
          "upgrading the database schema: older releases cannot open it afterwards, so "
          "keep a backup taken before (veridy -backup)",
          {{"from", found}, {"to", kSchemaVersion}, {"path", database.path()}});
    }
  }
  for (const TableDef& t : tables()) migrateTable(database, t);
  auto lease = database.acquire();
  for (const SchemaStep& step : kSchemaSteps) {
    if (step.sqliteOnly && database.engine() != Engine::kSQLite) continue;
    try {
      lease->execScript(step.sql);
    } catch (const std::exception&) {
      base::RethrowWrapped(step.what);
    }
  }
  MigrateSummaryCounters(database);
  reportCaseVariantAddresses(*lease);
  // Last, so that an interrupted upgrade runs again at the next start.
  recordVersion(*lease);
}

}  // namespace veridy::db
