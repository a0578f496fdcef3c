#pragma once
// The documents list's figures kept current by the database itself: one row of counters per
// document in `document_summaries`, changed by triggers on every table whose rows decide a
// recipient's colour, so no write path (the stores, a purge's cascade, a hand-made fix in the
// sqlite3 shell) can leave them behind. Reading the list then costs one row per document
// instead of a pass over every assignment and opening.
//
// The counters mean, for each document:
//   assigned  assignments whose user is active
//   green     of those, the ones with an acknowledgment for the pair
//   yellow    of those, the ones without an acknowledgment but with at least one opening
//   sent      notification-log rows, whoever they went to
// Red is assigned - green - yellow. The pair (document, user) of an assignment, opening or
// acknowledgment never changes once written; the triggers refuse such an update rather than
// follow it.

#include "db/database.h"

namespace veridy::db {

// Creates the table and whatever triggers are missing, and fills the counters from the rows
// when the table is new or a trigger had to be created (a rebuilt table loses its triggers, and
// rows written meanwhile were not counted). All in one transaction; when everything is in place
// it writes nothing.
void MigrateSummaryCounters(Database& database);

// Drops the triggers so that a table they name can be rebuilt; MigrateSummaryCounters puts
// them back and recounts. Runs on the caller's connection, inside the caller's transaction.
void DropSummaryTriggers(Connection& c);

}  // namespace veridy::db
