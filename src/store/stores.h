/*
 * Bundles one instance of each store, all constructed from the same database reference, together
 * with that reference itself. The database is not owned and must outlive this object.
 */
#pragma once
// Every store over one database, for the composition root to hand out piece by piece.

#include "db/database.h"
#include "store/activity.h"
#include "store/audit_chain.h"
#include "store/admins.h"
#include "store/assignments.h"
#include "store/documents.h"
#include "store/deadlines.h"
#include "store/evidence.h"
#include "store/groups.h"
#include "store/outbox.h"
#include "store/settings.h"
#include "store/users.h"

namespace veridy::store {

struct Stores {
  explicit Stores(db::Database& database)
      : documents(database),
        users(database),
        assignments(database),
        admins(database),
        accessLogs(database),
        fileOpenings(database),
        acknowledgments(database),
        notificationLogs(database),
        settings(database),
        evidence(database),
        auditChain(database),
        outbox(database),
        deadlines(database),
        groups(database),
        database_(database) {}

  // Members are constructed in the order declared here, whatever the order of the initialiser
  // list, so the two are kept alike.
  Documents documents;
  Users users;
  Assignments assignments;
  Admins admins;
  AccessLogs accessLogs;
  FileOpenings fileOpenings;
  Acknowledgments acknowledgments;
  NotificationLogs notificationLogs;
  Settings settings;
  Evidence evidence;
  AuditChain auditChain;
  Outbox outbox;
  Deadlines deadlines;
  Groups groups;

  // Callable on a const Stores and still gives a mutable database, since constness does not pass
  // through a reference member.
  db::Database& database() const { return database_; }

 private:
  db::Database& database_;
};

}  // namespace veridy::store
