#include "store/summaries.h"

#include <string_view>
#include <unordered_map>

#include "store/documents.h"
#include "store/rows.h"
#include "store/status.h"

namespace veridy::store {

namespace {

// Assignments of active recipients, grouped by what the status rule reads. Assignments count
// only while their recipient is active: archiving a user takes them out of every document's
// figures without touching the assignment rows. The access log is searched only for those who
// have not acknowledged: for the others the rule does not ask.
constexpr std::string_view kCountByStanding =
    "SELECT a.document_id, k.id IS NOT NULL AS acknowledged, "
    "CASE WHEN k.id IS NULL THEN EXISTS (SELECT 1 FROM access_logs al "
    "WHERE al.document_id = a.document_id AND al.user_id = a.user_id) ELSE 0 END AS opened, "
    "COUNT(*) AS n FROM assignments AS a "
    "JOIN users u ON u.id = a.user_id AND u.deleted_at IS NULL "
    "LEFT JOIN acknowledgments k ON k.document_id = a.document_id AND k.user_id = a.user_id "
    "GROUP BY a.document_id, acknowledged, opened";

constexpr std::string_view kCountSent =
    "SELECT document_id, COUNT(*) AS n FROM notification_logs GROUP BY document_id";

}  // namespace

std::vector<documentSummary> documentSummaries(db::Database& database) {
  std::vector<documentSummary> summaries;
  for (db::Document& d : Documents(database).listActive()) summaries.push_back({std::move(d)});

  std::unordered_map<std::string, documentSummary*> byID;
  byID.reserve(summaries.size());
  for (documentSummary& s : summaries) byID.emplace(s.Document.ID, &s);

  auto lease = database.acquire();
  withContext("count recipients", [&] {
    lease->each(kCountByStanding, [&](const db::Row& r) {
      const auto it = byID.find(r.text(0));
      if (it == byID.end()) return;  // an archived document
      documentSummary& s = *it->second;
      const std::int64_t n = r.int64(3);
      s.TotalAssigned += n;
      switch (recipientStatus(r.boolean(1), r.boolean(2))) {
        case RecipientStatus::kGreen:
          s.Green += n;
          break;
        case RecipientStatus::kYellow:
          s.Yellow += n;
          break;
        case RecipientStatus::kRed:
          s.Red += n;
          break;
      }
    });
  });
  withContext("count notifications", [&] {
    lease->each(kCountSent, [&](const db::Row& r) {
      const docCount row{r.text(0), r.int64(1)};
      if (const auto it = byID.find(row.DocumentID); it != byID.end()) it->second->Sent = row.N;
    });
  });
  return summaries;
}

}  // namespace veridy::store
