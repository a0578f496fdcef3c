#pragma once
// Per-document recipient counts for the documents list, computed by aggregate SQL: a fixed
// number of statements whatever the number of documents and recipients, and no recipient is
// ever loaded into memory.

#include <cstdint>
#include <string>
#include <vector>

#include "db/database.h"
#include "db/models.h"

namespace veridy::server {

// The system's own record names, kept over the PascalCase spelling.
// NOLINTBEGIN(readability-identifier-naming)

// One row of an aggregate result.
struct docCount {
  std::string DocumentID;
  std::int64_t N = 0;
};

// An active document with the state of its active recipients. Green: acknowledged; Yellow:
// opened but not acknowledged; Red: neither. Sent counts every notification ever logged for
// the document, whoever it went to.
struct documentSummary {
  db::Document Document;
  std::int64_t TotalAssigned = 0;
  std::int64_t Green = 0;
  std::int64_t Yellow = 0;
  std::int64_t Red = 0;
  std::int64_t Sent = 0;
};

// NOLINTEND(readability-identifier-naming)

// Every active document, newest first, with its counts. Recipients that are archived are not
// counted. Throws with the failed statement's context ("count viewed: ...").
std::vector<documentSummary> documentSummaries(db::Database& database);

}  // namespace veridy::server
