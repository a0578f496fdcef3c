/*
 * Installs the triggers that keep document_summaries current and refills the table when they were
 * not all in place. MigrateSummaryCounters chooses by engine: on SQLite it compares the trigger
 * texts below with those in sqlite_master, on PostgreSQL it compares the statements of the pg
 * namespace with the texts recorded in schema_objects. The counters are emptied and recounted in
 * the same transaction that created the table or a trigger, so a failure leaves the earlier state.
 * The SQLite triggers and kRecount share the condition macros; changing one changes the trigger
 * texts, which leads to a recount at the next start.
 */
#include "db/summary_counters.h"

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "db/summary_counters_pg.h"

namespace veridy::db {

namespace {

// WITHOUT ROWID stores the counters in the primary key's own tree, so reaching a document's row
// takes one search. Only the triggers' texts are compared at start, not this one: a column changed
// here does not reach a database that already has the table.
constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS document_summaries ("
    "document_id char(36) NOT NULL PRIMARY KEY, "
    "assigned integer NOT NULL DEFAULT 0, "
    "green integer NOT NULL DEFAULT 0, "
    "yellow integer NOT NULL DEFAULT 0, "
    "sent integer NOT NULL DEFAULT 0) WITHOUT ROWID";

// The conditions the triggers test for one (document, user) pair, spelled once. Each is one
// lookup in an index that already exists (the pair indexes and the users' primary key).
#define VERIDY_ACTIVE_USER(row) \
  "EXISTS (SELECT 1 FROM users WHERE id = " row ".user_id AND deleted_at IS NULL)"
// The argument must be a string literal, because the pieces are joined at compile time: with "NEW"
// the test reads NEW.document_id and NEW.user_id.
#define VERIDY_ASSIGNED(row)                                                                     \
  "EXISTS (SELECT 1 FROM assignments WHERE document_id = " row ".document_id AND user_id = " row \
  ".user_id)"
// In SQLite EXISTS yields 1 or 0, so the triggers do arithmetic with it directly: green + 1 for an
// acknowledged pair, green + 0 for any other.
#define VERIDY_ACKNOWLEDGED(row)                                   \
  "EXISTS (SELECT 1 FROM acknowledgments WHERE document_id = " row \
  ".document_id AND user_id = " row ".user_id)"
// Stays at 1 however many openings the pair has, which is why yellow counts pairs and not
// openings.
#define VERIDY_OPENED(row)                                                                       \
  "EXISTS (SELECT 1 FROM access_logs WHERE document_id = " row ".document_id AND user_id = " row \
  ".user_id)"
// An opening or acknowledgment of a pair that is not assigned, or whose user is archived, changes
// no colour when it is written. It is picked up later, because the assignment and user triggers
// look up these rows themselves. The expansion has no parentheses of its own, so it may only be
// joined to other conditions with AND.
#define VERIDY_COUNTED(row) VERIDY_ASSIGNED(row) " AND " VERIDY_ACTIVE_USER(row)
// UPDATE OF fires when a column is merely named in the SET list, so the WHEN clause lets through
// an update that writes the same values. IS NOT compares NULLs as equal. RAISE(ABORT) undoes the
// whole statement that tried the change.
#define VERIDY_PAIR_IS_FIXED(table)                                                         \
  "CREATE TRIGGER summaries_" table "_pair BEFORE UPDATE OF document_id, user_id ON " table \
  " WHEN NEW.document_id IS NOT OLD.document_id OR NEW.user_id IS NOT OLD.user_id BEGIN "   \
  "SELECT RAISE(ABORT, 'the document and user of a " table " row never change'); END"

// The name must equal the one inside the text and start with summaries_, the prefix
// existingTriggers searches for. Without it the trigger would look missing at each start and
// creating it again would fail.
struct Trigger {
  std::string_view name;
  std::string_view sql;  // exactly as sqlite_master keeps it, so a changed text is noticed
};

// Each trigger applies the change its row makes to the counters, judged on the rows as they
// stand after the write: SQLite runs row triggers between the rows of a multi-row statement,
// so deleting all openings of a pair makes exactly one of them find none left.
const std::vector<Trigger>& triggers() {
  // Traced for one active user: assigning an unopened document gives assigned 1; the first opening
  // gives yellow 1, and further openings change nothing; the acknowledgment gives green 1 and
  // takes yellow back to 0; deleting the assignment then takes assigned and green to 0. In the
  // users trigger, sign is 1 for a restored user and -1 for an archived one. Its UPDATE ... FROM
  // applies one joined row per document, which suffices because a user has at most one assignment
  // to a document.
  static const std::vector<Trigger> kTriggers = {
      {"summaries_documents_insert",
       "CREATE TRIGGER summaries_documents_insert AFTER INSERT ON documents BEGIN "
       "INSERT OR IGNORE INTO document_summaries (document_id) VALUES (NEW.id); END"},
      {"summaries_documents_delete",
       "CREATE TRIGGER summaries_documents_delete AFTER DELETE ON documents BEGIN "
       "DELETE FROM document_summaries WHERE document_id = OLD.id; END"},
      {"summaries_documents_id",
       "CREATE TRIGGER summaries_documents_id BEFORE UPDATE OF id ON documents "
       "WHEN NEW.id IS NOT OLD.id BEGIN "
       "SELECT RAISE(ABORT, 'the id of a documents row never changes'); END"},

      {"summaries_assignments_insert",
       "CREATE TRIGGER summaries_assignments_insert AFTER INSERT ON assignments "
       "WHEN " VERIDY_ACTIVE_USER(
           "NEW") " BEGIN "
                  "UPDATE document_summaries SET assigned = assigned + 1, "
                  "green = green + " VERIDY_ACKNOWLEDGED(
                      "NEW") ", "
                             "yellow = yellow + (NOT " VERIDY_ACKNOWLEDGED(
                                 "NEW") " AND " VERIDY_OPENED("NEW") ") "
                                                                     "WHERE document_id = "
                                                                     "NEW.document_id; END"},
      {"summaries_assignments_delete",
       "CREATE TRIGGER summaries_assignments_delete AFTER DELETE ON assignments "
       "WHEN " VERIDY_ACTIVE_USER(
           "OLD") " BEGIN "
                  "UPDATE document_summaries SET assigned = assigned - 1, "
                  "green = green - " VERIDY_ACKNOWLEDGED(
                      "OLD") ", "
                             "yellow = yellow - (NOT " VERIDY_ACKNOWLEDGED(
                                 "OLD") " AND " VERIDY_OPENED("OLD") ") "
                                                                     "WHERE document_id = "
                                                                     "OLD.document_id; END"},
      {"summaries_assignments_pair", VERIDY_PAIR_IS_FIXED("assignments")},

      // Only the first opening of a pair can change a colour. The rowid test keeps the check
      // inside the pair index however many openings the pair already has.
      {"summaries_access_logs_insert",
       "CREATE TRIGGER summaries_access_logs_insert AFTER INSERT ON access_logs "
       "WHEN NOT EXISTS (SELECT 1 FROM access_logs WHERE document_id = NEW.document_id "
       "AND user_id = NEW.user_id AND rowid <> NEW.rowid) "
       "AND " VERIDY_COUNTED("NEW") " AND NOT " VERIDY_ACKNOWLEDGED(
           "NEW") " BEGIN "
                  "UPDATE document_summaries SET yellow = yellow + 1 WHERE document_id = "
                  "NEW.document_id; "
                  "END"},
      {"summaries_access_logs_delete",
       "CREATE TRIGGER summaries_access_logs_delete AFTER DELETE ON access_logs "
       "WHEN NOT " VERIDY_OPENED("OLD") " AND " VERIDY_COUNTED(
           "OLD") " AND NOT " VERIDY_ACKNOWLEDGED("OLD") " BEGIN "
                                                         "UPDATE document_summaries SET yellow = "
                                                         "yellow - 1 WHERE document_id = "
                                                         "OLD.document_id; "
                                                         "END"},
      {"summaries_access_logs_pair", VERIDY_PAIR_IS_FIXED("access_logs")},

      {"summaries_acknowledgments_insert",
       "CREATE TRIGGER summaries_acknowledgments_insert AFTER INSERT ON acknowledgments "
       "WHEN " VERIDY_COUNTED("NEW") " BEGIN "
                                     "UPDATE document_summaries SET green = green + 1, yellow = "
                                     "yellow - " VERIDY_OPENED(
                                         "NEW") " "
                                                "WHERE document_id = NEW.document_id; END"},
      {"summaries_acknowledgments_delete",
       "CREATE TRIGGER summaries_acknowledgments_delete AFTER DELETE ON acknowledgments "
       "WHEN " VERIDY_COUNTED("OLD") " BEGIN "
                                     "UPDATE document_summaries SET green = green - 1, yellow = "
                                     "yellow + " VERIDY_OPENED(
                                         "OLD") " "
                                                "WHERE document_id = OLD.document_id; END"},
      {"summaries_acknowledgments_pair", VERIDY_PAIR_IS_FIXED("acknowledgments")},

      {"summaries_notification_logs_insert",
       "CREATE TRIGGER summaries_notification_logs_insert AFTER INSERT ON notification_logs BEGIN "
       "UPDATE document_summaries SET sent = sent + 1 WHERE document_id = NEW.document_id; END"},
      {"summaries_notification_logs_delete",
       "CREATE TRIGGER summaries_notification_logs_delete AFTER DELETE ON notification_logs BEGIN "
       "UPDATE document_summaries SET sent = sent - 1 WHERE document_id = OLD.document_id; END"},
      {"summaries_notification_logs_pair", VERIDY_PAIR_IS_FIXED("notification_logs")},

      // Archiving or restoring a user moves all their assignments out of or into the counts
      // of every document they hold, each with the colour it has.
      {"summaries_users_state",
       "CREATE TRIGGER summaries_users_state AFTER UPDATE OF deleted_at ON users "
       "WHEN (OLD.deleted_at IS NULL) <> (NEW.deleted_at IS NULL) BEGIN "
       "UPDATE document_summaries SET assigned = assigned + s.sign, "
       "green = green + s.sign * s.acknowledged, "
       "yellow = yellow + s.sign * (NOT s.acknowledged AND s.opened) "
       "FROM (SELECT a.document_id AS document_id, "
       "CASE WHEN NEW.deleted_at IS NULL THEN 1 ELSE -1 END AS sign, " VERIDY_ACKNOWLEDGED(
           "a") " AS acknowledged, " VERIDY_OPENED("a") " AS opened "
                                                        "FROM assignments a WHERE a.user_id = "
                                                        "NEW.id) AS s "
                                                        "WHERE document_summaries.document_id = "
                                                        "s.document_id; END"},
  };
  return kTriggers;
}

// Every document's counters from the rows, by the same rules the triggers apply.
constexpr std::string_view kRecount =
    "INSERT INTO document_summaries (document_id, assigned, green, yellow, sent) "
    "SELECT d.id, COALESCE(c.assigned, 0), COALESCE(c.green, 0), COALESCE(c.yellow, 0), "
    "COALESCE(s.n, 0) FROM documents d "
    "LEFT JOIN (SELECT document_id, COUNT(*) AS assigned, SUM(acknowledged) AS green, "
    "SUM(NOT acknowledged AND opened) AS yellow "
    "FROM (SELECT a.document_id AS document_id, " VERIDY_ACKNOWLEDGED("a") " AS acknowledged, "
    VERIDY_OPENED("a") " AS opened FROM assignments a "
    "JOIN users u ON u.id = a.user_id AND u.deleted_at IS NULL) GROUP BY document_id) c "
    "ON c.document_id = d.id "
    "LEFT JOIN (SELECT document_id, COUNT(*) AS n FROM notification_logs GROUP BY document_id) s "
    "ON s.document_id = d.id";

#undef VERIDY_ACTIVE_USER
#undef VERIDY_ASSIGNED
#undef VERIDY_ACKNOWLEDGED
#undef VERIDY_OPENED
#undef VERIDY_COUNTED
#undef VERIDY_PAIR_IS_FIXED

// Returns a copy, so callers can drop and create triggers once the query is over. It also finds
// summaries_ triggers that are no longer listed in triggers(): DropSummaryTriggers removes those
// too, while the migration only visits the listed names and leaves them in place.
std::map<std::string, std::string> existingTriggers(Connection& c) {
  std::map<std::string, std::string> out;
  // An unescaped underscore in LIKE matches any character, hence the escape; the backslash is
  // doubled for C++.
  c.each(
      "SELECT name, sql FROM sqlite_master WHERE type = 'trigger' AND name LIKE 'summaries\\_%' "
      "ESCAPE '\\'",
      [&](const Row& r) { out.emplace(r.text(0), r.text(1)); });
  return out;
}

}  // namespace

namespace {

// On PostgreSQL each object's text is recorded beside it, so that a changed text (or an object
// someone dropped) is created again at the next start and an unchanged one is left alone.
constexpr std::string_view kObjectsTable =
    "CREATE TABLE IF NOT EXISTS schema_objects (name text PRIMARY KEY, sql text NOT NULL)";

// The recorded text proves only that the object was created once, since dropping it leaves the
// record behind, so the catalog is asked as well. The first words of the text decide which
// catalog: anything that is not a CREATE TRIGGER is looked up as a function.
bool objectExists(Connection& c, const pg::PgStatement& o) {
  if (o.sql.starts_with("CREATE TRIGGER")) {
    // Internal triggers are those PostgreSQL makes itself, for foreign keys for instance.
    return c.scalar("SELECT count(*) FROM pg_trigger WHERE tgname = ? AND NOT tgisinternal",
                    o.name) > 0;
  }
  return c.scalar("SELECT count(*) FROM pg_proc WHERE proname = ?", o.name) > 0;
}

// Creates the objects that are missing or whose text changed; true when it created any.
bool installObjects(Connection& c, const std::vector<pg::PgStatement>& objects) {
  c.execScript(kObjectsTable);
  std::map<std::string, std::string> recorded;
  c.each("SELECT name, sql FROM schema_objects",
         [&](const Row& r) { recorded.emplace(r.text(0), r.text(1)); });
  bool changed = false;
  // The order of the list matters: a trigger can be created only after the function it calls. When
  // just a function's text changed, that function alone is replaced and its triggers stay, but the
  // result is still true.
  for (const pg::PgStatement& o : objects) {
    const auto it = recorded.find(std::string(o.name));
    if (it != recorded.end() && it->second == o.sql && objectExists(c, o)) continue;
    std::string sql(o.sql);
    constexpr std::string_view kCreate = "CREATE TRIGGER ";
    // A plain CREATE TRIGGER fails when the trigger is already there with an older text. Only the
    // executed copy is altered; the record below keeps o.sql as listed, or the comparison above
    // would fail at each start. Functions already say OR REPLACE in their own text.
    if (sql.starts_with(kCreate)) sql.replace(0, kCreate.size(), "CREATE OR REPLACE TRIGGER ");
    c.execScript(sql);
    c.exec(
        "INSERT INTO schema_objects (name, sql) VALUES (?, ?) "
        "ON CONFLICT (name) DO UPDATE SET sql = excluded.sql",
        o.name, o.sql);
    changed = true;
  }
  return changed;
}

void migratePostgres(Database& database) {
  try {
    database.transaction([&](Connection& c) {
      // Must be asked before the CREATE TABLE IF NOT EXISTS below, after which the answer would be
      // yes in any case.
      const bool tableExisted =
          c.scalar(
              "SELECT count(*) FROM information_schema.tables WHERE table_schema = "
              "current_schema() AND table_name = 'document_summaries'") > 0;
      c.execScript(pg::SummaryTable());
      const bool changed = installObjects(c, pg::SummaryObjects());
      // Leaves the lambda only: the transaction still ends normally and the audit chain guards
      // below are still installed.
      if (tableExisted && !changed) return;
      // The recount inserts a row for each document, so rows left here would collide on the
      // primary key.
      c.execScript("DELETE FROM document_summaries");
      c.execScript(pg::SummaryRecount());
    });
    // A transaction of its own, so a failure here does not undo the counters. The result is
    // dropped because these guards do not feed any counter.
    database.transaction([&](Connection& c) { installObjects(c, pg::AuditChainGuards()); });
  } catch (const std::exception&) {
    base::RethrowWrapped("create document summaries");
  }
}

}  // namespace

void MigrateSummaryCounters(Database& database) {
  if (database.engine() == Engine::kPostgres) {
    migratePostgres(database);
    return;
  }
  try {
    database.transaction([&](Connection& c) {
      const bool tableExisted =
          c.scalar(
              "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = "
              "'document_summaries'") > 0;
      c.execScript(kCreateTable);
      bool changed = !tableExisted;
      const std::map<std::string, std::string> have = existingTriggers(c);
      for (const Trigger& t : triggers()) {
        const auto it = have.find(std::string(t.name));
        // No separate record is needed on SQLite: sqlite_master holds the text of the live
        // trigger, so a dropped one is simply absent from the map.
        if (it != have.end() && it->second == t.sql) continue;
        // SQLite has no CREATE OR REPLACE TRIGGER, so an outdated one has to go first.
        if (it != have.end()) c.execScript("DROP TRIGGER " + std::string(t.name));
        c.execScript(t.sql);
        changed = true;
      }
      if (!changed) return;
      // One missing trigger is enough to distrust all counters, as nothing tells which rows were
      // written without it. The whole table is rebuilt, inside the transaction that put the
      // triggers back.
      c.execScript("DELETE FROM document_summaries");
      c.execScript(kRecount);
    });
  } catch (const std::exception&) {
    base::RethrowWrapped("create document summaries");
  }
}

// For SQLite only, as the names come from sqlite_master. They are put into the statement unquoted,
// which works while they consist of letters, digits and underscores.
void DropSummaryTriggers(Connection& c) {
  for (const auto& [name, sql] : existingTriggers(c)) c.execScript("DROP TRIGGER " + name);
}

}  // namespace veridy::db
