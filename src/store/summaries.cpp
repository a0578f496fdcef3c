#include "store/summaries.h"

#include <string_view>

#include "store/rows.h"

namespace veridy::store {

namespace {

// The counters are kept by the database's triggers (db/summary_counters.h), so the list costs
// one row per document shown, whatever the number of assignments and openings. A document
// without a counters row has nothing to count.
constexpr std::string_view kSummaries =
    "SELECT " VERIDY_DOCUMENT_COLUMNS ", COALESCE(s.assigned, 0), COALESCE(s.green, 0), "
    "COALESCE(s.yellow, 0), COALESCE(s.sent, 0) FROM documents "
    "LEFT JOIN document_summaries s ON s.document_id = documents.id "
    "WHERE documents.deleted_at IS NULL ORDER BY documents.created_at DESC";

}  // namespace

std::vector<documentSummary> documentSummaries(db::Database& database) {
  return withContext("load documents", [&] {
    std::vector<documentSummary> summaries;
    database.acquire()->each(kSummaries, [&](const db::Row& r) {
      documentSummary s{documentFromRow(r)};
      s.TotalAssigned = r.int64(kDocumentColumns + 0);
      s.Green = r.int64(kDocumentColumns + 1);
      s.Yellow = r.int64(kDocumentColumns + 2);
      s.Red = s.TotalAssigned - s.Green - s.Yellow;
      s.Sent = r.int64(kDocumentColumns + 3);
      summaries.push_back(std::move(s));
    });
    return summaries;
  });
}

}  // namespace veridy::store
