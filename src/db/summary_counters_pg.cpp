/*
 * Supplies the PostgreSQL statements that keep document_summaries current and the audit chain
 * append-only; they are handed out as text and run by the caller in list order. A counting trigger
 * fires once per statement: its function reads the changed rows from a transition table, works out
 * the change per document with the condition macros and adds it in one update. After a TRUNCATE
 * the table is emptied and refilled by the same recount that SummaryRecount returns. In both lists
 * a function stands before the triggers that call it, because CREATE TRIGGER needs the function to
 * exist.
 */
#include "db/summary_counters_pg.h"

namespace veridy::db::pg {

namespace {

// The conditions judged for one (document, user) pair, spelled once, on a row named `p` that
// has document_id and user_id. Each is one lookup in an index that already exists.
#define VERIDY_ACTIVE_USER \
  "EXISTS (SELECT 1 FROM users WHERE id = p.user_id AND deleted_at IS NULL)"
// The alias p is part of the text, so each query that uses these conditions has to name its row
// source p, be it a transition table, assignments or a subquery. PostgreSQL checks only the syntax
// of a plpgsql body when the function is created, so a wrong alias would show up at the first
// write that fires the trigger.
#define VERIDY_ASSIGNED \
  "EXISTS (SELECT 1 FROM assignments WHERE document_id = p.document_id AND user_id = p.user_id)"
// A boolean here, which PostgreSQL does not add to a number. The queries below therefore count
// with FILTER or sum a CASE, where the SQLite triggers use the condition in arithmetic.
#define VERIDY_ACKNOWLEDGED                                                                \
  "EXISTS (SELECT 1 FROM acknowledgments WHERE document_id = p.document_id AND user_id = " \
  "p.user_id)"
// The trigger functions run after their statement and see its result: openings just inserted are
// found, openings just deleted are not. The access_logs functions depend on this to tell a pair's
// first opening and its last one.
#define VERIDY_OPENED \
  "EXISTS (SELECT 1 FROM access_logs WHERE document_id = p.document_id AND user_id = p.user_id)"
// Used for openings and acknowledgments. The assignments triggers test only for an active user:
// their rows are the assignments themselves, and after a delete the assigned test would find
// nothing, so no counter would go down. The parts are joined without parentheses, so combine this
// with AND only.
#define VERIDY_COUNTED VERIDY_ASSIGNED " AND " VERIDY_ACTIVE_USER

// A counting trigger computes what its statement changed per document, as rows of
// (document_id, assigned, green, yellow, sent), and adds them in one update.
#define VERIDY_ADD_PER_DOCUMENT(deltas)                                              \
  "UPDATE document_summaries s SET assigned = s.assigned + c.assigned, "             \
  "green = s.green + c.green, yellow = s.yellow + c.yellow, sent = s.sent + c.sent " \
  "FROM (" deltas                                                                    \
  ") c(document_id, assigned, green, yellow, sent) "                                 \
  "WHERE s.document_id = c.document_id;"

// The body brings its own final semicolon. The return value of an AFTER trigger is ignored, hence
// RETURN NULL. A body that adds deltas must produce at most one row per document, which is why
// those queries group by document_id: UPDATE ... FROM changes a target row once even when several
// rows join to it, and the other deltas would be lost. With no delta rows the update touches
// nothing.
#define VERIDY_TRIGGER_FUNCTION(name, body)     \
  "CREATE OR REPLACE FUNCTION " name            \
  "() RETURNS trigger LANGUAGE plpgsql AS $$\n" \
  "BEGIN\n" body "\nRETURN NULL;\nEND\n$$"

// The names given in `transition` must be the ones the function reads, new_rows or old_rows. An
// insert has only new rows and a delete only old ones; the users update asks for both and joins
// them on id to compare the archived state before and after. The trigger also fires for a
// statement that changed no row, and then the empty transition table leaves the counters as they
// are.
#define VERIDY_STATEMENT_TRIGGER(name, event, table, transition, function)       \
  "CREATE TRIGGER " name " AFTER " event " ON " table " REFERENCING " transition \
  " FOR EACH STATEMENT EXECUTE FUNCTION " function "()"

// A row trigger, because its WHEN clause compares the old row with the new one. IS DISTINCT FROM
// treats two NULLs as equal, and an update that writes the same pair again goes through. The
// sentence passed as argument reaches summaries_refuse as TG_ARGV[0] and becomes the error
// message, so it must not contain a single quote.
#define VERIDY_PAIR_IS_FIXED(table)                                                         \
  "CREATE TRIGGER summaries_" table "_pair BEFORE UPDATE OF document_id, user_id ON " table \
  " FOR EACH ROW WHEN (NEW.document_id IS DISTINCT FROM OLD.document_id OR "                \
  "NEW.user_id IS DISTINCT FROM OLD.user_id) EXECUTE FUNCTION summaries_refuse("            \
  "'the document and user of a " table " row never change')"

// One TRUNCATE can empty several of these tables, and the trigger of each then runs the recount.
// That repeats work but not counts, since summaries_recounted deletes all counter rows before it
// inserts them again.
#define VERIDY_RECOUNT_ON_TRUNCATE(table)                                \
  "CREATE TRIGGER summaries_" table "_truncate AFTER TRUNCATE ON " table \
  " FOR EACH STATEMENT EXECUTE FUNCTION summaries_recounted()"

// Every document's counters from the rows, by the same rules the triggers apply.
#define VERIDY_RECOUNT                                                                  \
  "INSERT INTO document_summaries (document_id, assigned, green, yellow, sent) "        \
  "SELECT d.id, COALESCE(c.assigned, 0), COALESCE(c.green, 0), COALESCE(c.yellow, 0), " \
  "COALESCE(s.n, 0) FROM documents d "                                                  \
  "LEFT JOIN (SELECT p.document_id, count(*) AS assigned, "                             \
  "count(*) FILTER (WHERE " VERIDY_ACKNOWLEDGED                                         \
  ") AS green, "                                                                        \
  "count(*) FILTER (WHERE NOT " VERIDY_ACKNOWLEDGED " AND " VERIDY_OPENED               \
  ") AS yellow "                                                                        \
  "FROM assignments p JOIN users u ON u.id = p.user_id AND u.deleted_at IS NULL "       \
  "GROUP BY p.document_id) c ON c.document_id = d.id "                                  \
  "LEFT JOIN (SELECT document_id, count(*) AS n FROM notification_logs "                \
  "GROUP BY document_id) s ON s.document_id = d.id"

// The counters are bigint because the deltas are: PostgreSQL returns count(*) and the sum of
// integers as bigint. The defaults of 0 matter for a new document, whose trigger inserts nothing
// but the id. An existing table is left as it is, so a column changed here does not reach it.
constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS document_summaries ("
    "document_id text NOT NULL PRIMARY KEY, "
    "assigned bigint NOT NULL DEFAULT 0, "
    "green bigint NOT NULL DEFAULT 0, "
    "yellow bigint NOT NULL DEFAULT 0, "
    "sent bigint NOT NULL DEFAULT 0)";

// The same literal is built into summaries_recounted, so the recount at start and the one after a
// TRUNCATE cannot drift apart. For a document assigned to three active users, one who
// acknowledged, one who only opened it and one who did neither, it gives assigned 3, green 1 and
// yellow 1. Assignments of archived users drop out in the join with users, and a document without
// assignments still gets a row of zeros through the left joins.
constexpr std::string_view kRecount = VERIDY_RECOUNT;

}  // namespace

// Only inserts, so the caller has to empty document_summaries first; a row already there would
// violate the primary key.
std::string_view SummaryRecount() {
  return kRecount;
}

// Has to run before the recount and before any write that fires the triggers. Creating the
// functions would not reveal a missing table, as their bodies are resolved when they run.
std::string_view SummaryTable() {
  return kCreateTable;
}

// In every function new_rows and old_rows are the statement's transition tables. The rows one
// statement inserts or deletes never share an assignment's or an acknowledgment's pair (both are
// unique per pair), so those count row by row; openings are grouped by pair first.
const std::vector<PgStatement>& SummaryObjects() {
  // The openings check, traced: a statement adds 2 openings to a pair, so added is 2 and the inner
  // count stops at 3. A pair with none before counts 2, equal to added, and yellow grows by one. A
  // pair with 5 before counts 3 and is skipped. On delete, DISTINCT reduces a pair's openings to
  // one row, so removing its last three lowers yellow by one, not three. An acknowledgment always
  // moves green, and moves yellow the opposite way only if the pair was opened.
  static const std::vector<PgStatement> kObjects = {
      // The refusals' text comes as the trigger's argument.
      {"summaries_refuse",
       "CREATE OR REPLACE FUNCTION summaries_refuse() RETURNS trigger LANGUAGE plpgsql AS $$\n"
       "BEGIN\n"
       "RAISE EXCEPTION '%', TG_ARGV[0] USING ERRCODE = 'integrity_constraint_violation';\n"
       "END\n$$"},
      // A TRUNCATE fires no delete triggers: the counters start over from the rows instead.
      {"summaries_recounted",
       VERIDY_TRIGGER_FUNCTION("summaries_recounted",
                               "DELETE FROM document_summaries;\n" VERIDY_RECOUNT ";")},

      {"summaries_documents_inserted",
       VERIDY_TRIGGER_FUNCTION("summaries_documents_inserted",
                               "INSERT INTO document_summaries (document_id) "
                               "SELECT id FROM new_rows ON CONFLICT DO NOTHING;")},
      {"summaries_documents_insert",
       VERIDY_STATEMENT_TRIGGER("summaries_documents_insert", "INSERT", "documents",
                                "NEW TABLE AS new_rows", "summaries_documents_inserted")},
      {"summaries_documents_deleted",
       VERIDY_TRIGGER_FUNCTION("summaries_documents_deleted",
                               "DELETE FROM document_summaries "
                               "WHERE document_id IN (SELECT id FROM old_rows);")},
      {"summaries_documents_delete",
       VERIDY_STATEMENT_TRIGGER("summaries_documents_delete", "DELETE", "documents",
                                "OLD TABLE AS old_rows", "summaries_documents_deleted")},
      {"summaries_documents_id",
       "CREATE TRIGGER summaries_documents_id BEFORE UPDATE OF id ON documents FOR EACH ROW "
       "WHEN (NEW.id IS DISTINCT FROM OLD.id) "
       "EXECUTE FUNCTION summaries_refuse('the id of a documents row never changes')"},
      {"summaries_documents_truncate", VERIDY_RECOUNT_ON_TRUNCATE("documents")},

      {"summaries_assignments_inserted",
       VERIDY_TRIGGER_FUNCTION(
           "summaries_assignments_inserted",
           VERIDY_ADD_PER_DOCUMENT(
               "SELECT p.document_id, count(*), "
               "count(*) FILTER (WHERE " VERIDY_ACKNOWLEDGED "), "
               "count(*) FILTER (WHERE NOT " VERIDY_ACKNOWLEDGED " AND " VERIDY_OPENED "), 0 "
               "FROM new_rows p WHERE " VERIDY_ACTIVE_USER " GROUP BY p.document_id"))},
      {"summaries_assignments_insert",
       VERIDY_STATEMENT_TRIGGER("summaries_assignments_insert", "INSERT", "assignments",
                                "NEW TABLE AS new_rows", "summaries_assignments_inserted")},
      {"summaries_assignments_deleted",
       VERIDY_TRIGGER_FUNCTION(
           "summaries_assignments_deleted",
           VERIDY_ADD_PER_DOCUMENT(
               "SELECT p.document_id, -count(*), "
               "-count(*) FILTER (WHERE " VERIDY_ACKNOWLEDGED "), "
               "-count(*) FILTER (WHERE NOT " VERIDY_ACKNOWLEDGED " AND " VERIDY_OPENED "), 0 "
               "FROM old_rows p WHERE " VERIDY_ACTIVE_USER " GROUP BY p.document_id"))},
      {"summaries_assignments_delete",
       VERIDY_STATEMENT_TRIGGER("summaries_assignments_delete", "DELETE", "assignments",
                                "OLD TABLE AS old_rows", "summaries_assignments_deleted")},
      {"summaries_assignments_pair", VERIDY_PAIR_IS_FIXED("assignments")},
      {"summaries_assignments_truncate", VERIDY_RECOUNT_ON_TRUNCATE("assignments")},

      // Only a pair's first opening can change its colour: the pair had none before the
      // statement when all the openings it has now are the statement's own. The count stops one
      // past those, so a pair opened many times costs no more than one opened once.
      {"summaries_access_logs_inserted",
       VERIDY_TRIGGER_FUNCTION(
           "summaries_access_logs_inserted",
           VERIDY_ADD_PER_DOCUMENT(
               "SELECT p.document_id, 0, 0, count(*), 0 "
               "FROM (SELECT document_id, user_id, count(*) AS added FROM new_rows "
               "GROUP BY document_id, user_id) p "
               "WHERE (SELECT count(*) FROM (SELECT 1 FROM access_logs "
               "WHERE document_id = p.document_id AND user_id = p.user_id "
               "LIMIT p.added + 1) o) = p.added "
               "AND " VERIDY_COUNTED " AND NOT " VERIDY_ACKNOWLEDGED " GROUP BY p.document_id"))},
      {"summaries_access_logs_insert",
       VERIDY_STATEMENT_TRIGGER("summaries_access_logs_insert", "INSERT", "access_logs",
                                "NEW TABLE AS new_rows", "summaries_access_logs_inserted")},
      {"summaries_access_logs_deleted",
       VERIDY_TRIGGER_FUNCTION(
           "summaries_access_logs_deleted",
           VERIDY_ADD_PER_DOCUMENT("SELECT p.document_id, 0, 0, -count(*), 0 "
                                   "FROM (SELECT DISTINCT document_id, user_id FROM old_rows) p "
                                   "WHERE NOT " VERIDY_OPENED " AND " VERIDY_COUNTED
                                   " AND NOT " VERIDY_ACKNOWLEDGED " GROUP BY p.document_id"))},
      {"summaries_access_logs_delete",
       VERIDY_STATEMENT_TRIGGER("summaries_access_logs_delete", "DELETE", "access_logs",
                                "OLD TABLE AS old_rows", "summaries_access_logs_deleted")},
      {"summaries_access_logs_pair", VERIDY_PAIR_IS_FIXED("access_logs")},
      {"summaries_access_logs_truncate", VERIDY_RECOUNT_ON_TRUNCATE("access_logs")},

      {"summaries_acknowledgments_inserted",
       VERIDY_TRIGGER_FUNCTION(
           "summaries_acknowledgments_inserted",
           VERIDY_ADD_PER_DOCUMENT(
               "SELECT p.document_id, 0, count(*), -count(*) FILTER (WHERE " VERIDY_OPENED "), 0 "
               "FROM new_rows p WHERE " VERIDY_COUNTED " GROUP BY p.document_id"))},
      {"summaries_acknowledgments_insert",
       VERIDY_STATEMENT_TRIGGER("summaries_acknowledgments_insert", "INSERT", "acknowledgments",
                                "NEW TABLE AS new_rows", "summaries_acknowledgments_inserted")},
      {"summaries_acknowledgments_deleted",
       VERIDY_TRIGGER_FUNCTION(
           "summaries_acknowledgments_deleted",
           VERIDY_ADD_PER_DOCUMENT(
               "SELECT p.document_id, 0, -count(*), count(*) FILTER (WHERE " VERIDY_OPENED "), 0 "
               "FROM old_rows p WHERE " VERIDY_COUNTED " GROUP BY p.document_id"))},
      {"summaries_acknowledgments_delete",
       VERIDY_STATEMENT_TRIGGER("summaries_acknowledgments_delete", "DELETE", "acknowledgments",
                                "OLD TABLE AS old_rows", "summaries_acknowledgments_deleted")},
      {"summaries_acknowledgments_pair", VERIDY_PAIR_IS_FIXED("acknowledgments")},
      {"summaries_acknowledgments_truncate", VERIDY_RECOUNT_ON_TRUNCATE("acknowledgments")},

      {"summaries_notification_logs_inserted",
       VERIDY_TRIGGER_FUNCTION("summaries_notification_logs_inserted",
                               VERIDY_ADD_PER_DOCUMENT("SELECT document_id, 0, 0, 0, count(*) "
                                                       "FROM new_rows GROUP BY document_id"))},
      {"summaries_notification_logs_insert",
       VERIDY_STATEMENT_TRIGGER("summaries_notification_logs_insert", "INSERT", "notification_logs",
                                "NEW TABLE AS new_rows", "summaries_notification_logs_inserted")},
      {"summaries_notification_logs_deleted",
       VERIDY_TRIGGER_FUNCTION("summaries_notification_logs_deleted",
                               VERIDY_ADD_PER_DOCUMENT("SELECT document_id, 0, 0, 0, -count(*) "
                                                       "FROM old_rows GROUP BY document_id"))},
      {"summaries_notification_logs_delete",
       VERIDY_STATEMENT_TRIGGER("summaries_notification_logs_delete", "DELETE", "notification_logs",
                                "OLD TABLE AS old_rows", "summaries_notification_logs_deleted")},
      {"summaries_notification_logs_pair", VERIDY_PAIR_IS_FIXED("notification_logs")},
      {"summaries_notification_logs_truncate", VERIDY_RECOUNT_ON_TRUNCATE("notification_logs")},

      // Archiving or restoring users moves all their assignments out of or into the counts of
      // every document they hold, each with the colour it has. A trigger with transition tables
      // cannot name columns, so this one sees every update of users and keeps the rows whose
      // archived state flipped.
      {"summaries_users_updated",
       VERIDY_TRIGGER_FUNCTION(
           "summaries_users_updated",
           VERIDY_ADD_PER_DOCUMENT(
               "SELECT p.document_id, sum(x.sign), "
               "sum(CASE WHEN " VERIDY_ACKNOWLEDGED " THEN x.sign ELSE 0 END), "
               "sum(CASE WHEN NOT " VERIDY_ACKNOWLEDGED " AND " VERIDY_OPENED
               " THEN x.sign ELSE 0 END), 0 "
               "FROM (SELECT n.id, CASE WHEN n.deleted_at IS NULL THEN 1 ELSE -1 END AS sign "
               "FROM new_rows n JOIN old_rows o ON o.id = n.id "
               "WHERE (o.deleted_at IS NULL) <> (n.deleted_at IS NULL)) x "
               "JOIN assignments p ON p.user_id = x.id GROUP BY p.document_id"))},
      {"summaries_users_state",
       VERIDY_STATEMENT_TRIGGER("summaries_users_state", "UPDATE", "users",
                                "OLD TABLE AS old_rows NEW TABLE AS new_rows",
                                "summaries_users_updated")},
  };
  // An entry's name serves the installer twice, as the key of its recorded text and as the name
  // looked up in the catalog. It must therefore be unique in the list and match the name inside
  // the statement.
  return kObjects;
}

#undef VERIDY_ACTIVE_USER
#undef VERIDY_ASSIGNED
#undef VERIDY_ACKNOWLEDGED
#undef VERIDY_OPENED
#undef VERIDY_COUNTED
#undef VERIDY_ADD_PER_DOCUMENT
#undef VERIDY_TRIGGER_FUNCTION
#undef VERIDY_STATEMENT_TRIGGER
#undef VERIDY_PAIR_IS_FIXED
#undef VERIDY_RECOUNT_ON_TRUNCATE
#undef VERIDY_RECOUNT

// The update and delete guards are row-level, so that a statement matching no row goes through
// as on SQLite; a TRUNCATE is refused outright.
const std::vector<PgStatement>& AuditChainGuards() {
  // One function serves all three triggers. It needs no RETURN because it ends by raising, and as
  // the triggers run before the change, no row is touched and the statement fails. The truncate
  // guard is a statement trigger because PostgreSQL has no row-level triggers for TRUNCATE.
  // Inserts have no guard, which is what lets the chain grow. The function comes first, since the
  // triggers name it.
  static const std::vector<PgStatement> kGuards = {
      {"audit_chain_append_only",
       "CREATE OR REPLACE FUNCTION audit_chain_append_only() RETURNS trigger LANGUAGE plpgsql "
       "AS $$\n"
       "BEGIN\n"
       "RAISE EXCEPTION 'the audit chain is append-only' "
       "USING ERRCODE = 'integrity_constraint_violation';\n"
       "END\n$$"},
      {"audit_chain_append_only_update",
       "CREATE TRIGGER audit_chain_append_only_update BEFORE UPDATE ON audit_chain FOR EACH ROW "
       "EXECUTE FUNCTION audit_chain_append_only()"},
      {"audit_chain_append_only_delete",
       "CREATE TRIGGER audit_chain_append_only_delete BEFORE DELETE ON audit_chain FOR EACH ROW "
       "EXECUTE FUNCTION audit_chain_append_only()"},
      {"audit_chain_append_only_truncate",
       "CREATE TRIGGER audit_chain_append_only_truncate BEFORE TRUNCATE ON audit_chain "
       "FOR EACH STATEMENT EXECUTE FUNCTION audit_chain_append_only()"},
  };
  return kGuards;
}

}  // namespace veridy::db::pg
