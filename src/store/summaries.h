#pragma once
// Per-document recipient counts for the documents list, computed by aggregate SQL: a fixed
// number of statements whatever the number of documents and recipients, and no recipient is
// ever loaded into memory.

#include <cstdint>
#include <string>
#include <vector>

#include "db/database.h"
#include "db/models.h"

namespace veridy::store {

// One row of an aggregate result. The system's own record name.
struct docCount {
  std::string DocumentID;
  std::int64_t N = 0;
};

// An active document with the standing of its active recipients, by the recipient-status
// rule. Sent counts every notification ever logged for the document, whoever it went to.
// The system's own record name.
struct documentSummary {
  db::Document Document;
  std::int64_t TotalAssigned = 0;
  std::int64_t Green = 0;
  std::int64_t Yellow = 0;
  std::int64_t Red = 0;
  std::int64_t Sent = 0;
};

// Every active document, newest first, with its counts. Recipients that are archived are not
// counted. Throws with the failed statement's context ("count recipients: ...").
std::vector<documentSummary> documentSummaries(db::Database& database);

}  // namespace veridy::store
