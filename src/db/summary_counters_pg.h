#pragma once
// The documents list's counters (db/summary_counters.h) and the audit chain's append-only guard
// in PostgreSQL's form: the statements that create them, as plain text for whoever installs
// the schema on that engine. The counters mean exactly what they mean on SQLite.
//
// PostgreSQL runs row-level AFTER triggers only once the whole statement is done, so a row
// trigger there would judge every row of a multi-row statement on the final state: deleting
// three openings of one pair would take the pair out of yellow three times. The counters are
// therefore kept by statement-level triggers that read the statement's rows from transition
// tables and judge each (document, user) pair once, on the rows as they stand after the
// statement. That judgement holds for a statement that writes one of the tables deciding a
// colour, with the cascades of deleting documents (which take their summary rows along) or
// users (which take only notification-log rows). A single statement that writes two of them,
// through data-modifying WITH clauses, would be judged on both changes at once and miscount;
// the service never writes that way.
//
// Like the SQLite triggers, they assume the writers take turns (one write transaction at a time,
// as the database layer arranges): two transactions writing the same pair at once would each
// judge it without seeing the other's rows.

#include <string_view>
#include <vector>

namespace veridy::db::pg {

struct PgStatement {
  std::string_view name;  // the object's name, stable across releases
  std::string_view sql;   // CREATE OR REPLACE FUNCTION or CREATE TRIGGER, one object
};

// The counters' functions and triggers in creation order (a trigger after its function). A
// trigger's name is unique across tables, so its table can be found from the name alone.
const std::vector<PgStatement>& SummaryObjects();

// Fills document_summaries from the rows, one row per document; the caller empties it first.
std::string_view SummaryRecount();

// CREATE TABLE IF NOT EXISTS document_summaries.
std::string_view SummaryTable();

// The audit chain's guard: a function and the triggers that refuse any update, delete or
// truncation of its rows with "the audit chain is append-only".
const std::vector<PgStatement>& AuditChainGuards();

}  // namespace veridy::db::pg
