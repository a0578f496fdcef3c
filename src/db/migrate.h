#pragma once
// Brings the schema up to date at every start: creates missing tables with their keys and
// indexes, adds missing columns, indexes and foreign keys to older tables, and retires the old
// slug index that also covered archived documents. Last it puts the documents list's counters
// and their triggers in place (db/summary_counters.h). No stored record is ever dropped.

#include "db/database.h"

namespace veridy::db {

// The schema this release writes, recorded in the database as PRAGMA user_version.
//
// To change the schema: edit the declarative table list in migrate.cpp (or the statements after
// it), raise kSchemaVersion by one and add the change's line to the history below. The migration
// itself stays declarative: every start brings any older schema up to date, whatever its version,
// so two branches that each add a table or a column merge by taking the higher number plus one.
// A database whose version is higher than kSchemaVersion was written by a newer release and is
// refused rather than touched.
//
//   0  no version recorded: every release before versioning (the eight tables; then the
//      documents list's counters; then the active users' name index)
//   1  the version is recorded
//   2  the audit chain (audit_chain, and chain_seq on access_logs and acknowledgments) and the
//      content hashes (content_sha256 on documents and acknowledgments)
//   3  the outbox, due dates and reminder plans (documents and assignments)
//   4  groups of recipients (groups, user_groups), live group assignments (document_groups)
//      and the notice owed to whoever joins one (join_notice_at on assignments)
//   5  document versions (version, version_at, version_note on documents; version on
//      access_logs and acknowledgments; document_versions, superseded_access_logs,
//      superseded_acknowledgments); then the index of assignments' own due dates, which
//      older releases of version 5 simply do not use
//   6  chat posts (chat_posts), which the notification log no longer stands in for, and the
//      mentions of announcement rows in the outbox (mentions on outbox)
//   7  openings of the document itself (file_openings) and the documents that require one
//      before an acknowledgment (require_opening on documents)
inline constexpr int kSchemaVersion = 7;

// The database's recorded schema version (0 before versioning).
int SchemaVersion(Connection& conn);

// A database written by a newer release than this one.
class NewerSchema : public base::Error {
 public:
  explicit NewerSchema(int found);
  int found() const noexcept { return found_; }

 private:
  int found_;
};

// Throws NewerSchema before changing anything when the database is from a newer release. Before
// it upgrades an older database it logs how to take a backup first.
void Automigrate(Database& database);

}  // namespace veridy::db
