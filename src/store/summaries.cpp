#include "store/summaries.h"

#include <string_view>

#include "store/rows.h"

namespace veridy::store {

namespace {

// The counters are kept by the database's triggers (db/summary_counters.h), so the list costs
// one row per document shown, whatever the number of assignments and openings. A document
// without a counters row has nothing to count. Nearly every document is active, so the table
// is read through rather than through the archived-documents index row by row.
constexpr std::string_view kSummaries =
    "SELECT d.id, d.friendly_name, d.type, d.link_slug, COALESCE(s.assigned, 0), "
    "COALESCE(s.green, 0), COALESCE(s.yellow, 0), COALESCE(s.sent, 0) FROM documents d "
    "NOT INDEXED LEFT JOIN document_summaries s ON s.document_id = d.id "
    "WHERE d.deleted_at IS NULL ORDER BY d.created_at DESC";

}  // namespace

std::vector<documentSummary> documentSummaries(db::Database& database) {
  return withContext("load documents", [&] {
    std::vector<documentSummary> summaries;
    database.acquire()->each(kSummaries, [&](const db::Row& r) {
      documentSummary s;
      s.Document.ID = r.text(0);
      s.Document.FriendlyName = r.text(1);
      s.Document.Type = r.text(2);
      s.Document.LinkSlug = r.text(3);
      s.TotalAssigned = r.int64(4);
      s.Green = r.int64(5);
      s.Yellow = r.int64(6);
      s.Red = s.TotalAssigned - s.Green - s.Yellow;
      s.Sent = r.int64(7);
      summaries.push_back(std::move(s));
    });
    return summaries;
  });
}

}  // namespace veridy::store
