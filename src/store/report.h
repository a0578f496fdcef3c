#pragma once
// What the daily report reads: the acknowledgments recorded since a moment (archived documents
// and recipients included: the report tells what happened) and the assignments still waiting
// (active documents and recipients only: nobody waits for an archived one).

#include <cstdint>
#include <string>
#include <vector>

#include "base/timefmt.h"
#include "db/database.h"

namespace veridy::store {

struct NewAcknowledgment {
  std::string DocumentName;
  std::string UserName;
  base::Time AckTime;
};

struct PendingAssignment {
  std::string DocumentName;
  std::string UserName;
};

// The first rows of the pending list and how many there are in all.
struct PendingAssignments {
  std::vector<PendingAssignment> Rows;
  std::int64_t Total = 0;
};

class Reports {
 public:
  explicit Reports(db::Database& database) : db_(database) {}

  // Acknowledged at or after `since`, newest first.
  std::vector<NewAcknowledgment> newAcknowledgments(base::Time since);

  // By document name, then user name; at most `limit` rows, the total counted by the database.
  PendingAssignments pendingAssignments(std::int64_t limit);

 private:
  db::Database& db_;
};

}  // namespace veridy::store
