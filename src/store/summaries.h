#pragma once
// Per-document recipient counts for the documents list. The database keeps them as counters
// (db/summary_counters.h), so reading them is one statement whose cost follows the number of
// documents listed, not the number of assignments or openings behind them.

#include <cstdint>
#include <string>
#include <vector>

#include "db/database.h"
#include "db/models.h"

namespace veridy::store {

// An active document with the standing of its active recipients, by the recipient-status
// rule. Sent counts every delivery ever logged for the document that reached a person,
// whoever it was: e-mails, and chat posts once for each person they mentioned.
// The system's own record name.
struct documentSummary {
  db::Document Document;  // what the list shows of it: ID, FriendlyName, Type and LinkSlug
  std::int64_t TotalAssigned = 0;
  std::int64_t Green = 0;
  std::int64_t Yellow = 0;
  std::int64_t Red = 0;
  std::int64_t Sent = 0;
};

// Every active document, newest first, with its counts. Recipients that are archived are not
// counted. Throws with the failed statement's context ("load documents: ...").
std::vector<documentSummary> documentSummaries(db::Database& database);

}  // namespace veridy::store
