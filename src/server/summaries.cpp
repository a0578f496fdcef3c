/*
 * Builds the figures of the documents list from one query for the documents and four grouped
 * counts, all run in turn on a single leased connection. The counts are loaded into maps keyed by
 * document ID and then merged into the summaries, which keep the order of the documents query. A
 * failing statement is rethrown with its context, so no partial list is returned.
 */
#include "server/summaries.h"

#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "server/views.h"

namespace veridy::server {

namespace {

// Assignments count only while their recipient is active: archiving a user takes them out of
// every document's figures without touching the assignment rows.
constexpr std::string_view kCountAssigned =
    "SELECT a.document_id AS document_id, COUNT(*) AS n FROM assignments AS a "
    "JOIN users u ON u.id = a.user_id AND u.deleted_at IS NULL "
    "GROUP BY a.document_id";

// Starts from assignments, so an acknowledgment by someone who is not assigned adds nothing. It
// counts joined rows, which equals recipients only while a user has at most one acknowledgment per
// document.
constexpr std::string_view kCountAcknowledged =
    "SELECT a.document_id AS document_id, COUNT(*) AS n FROM assignments AS a "
    "JOIN users u ON u.id = a.user_id AND u.deleted_at IS NULL "
    "JOIN acknowledgments k ON k.document_id = a.document_id AND k.user_id = a.user_id "
    "GROUP BY a.document_id";

// Opened but not acknowledged, so green and yellow never overlap and red cannot go negative.
constexpr std::string_view kCountViewed =
    "SELECT a.document_id AS document_id, COUNT(*) AS n FROM assignments AS a "
    "JOIN users u ON u.id = a.user_id AND u.deleted_at IS NULL "
    "LEFT JOIN acknowledgments k ON k.document_id = a.document_id AND k.user_id = a.user_id "
    "WHERE k.id IS NULL AND EXISTS (SELECT 1 FROM access_logs al "
    "WHERE al.document_id = a.document_id AND al.user_id = a.user_id) "
    "GROUP BY a.document_id";

// Counts log rows, not people: three recipients notified twice each give 6, so this figure can
// exceed the number assigned.
constexpr std::string_view kCountSent =
    "SELECT document_id, COUNT(*) AS n FROM notification_logs GROUP BY document_id";

using Counts = std::unordered_map<std::string, std::int64_t>;

// Expects the document ID in column 0 and the count in column 1. Grouping yields one row per
// document, so emplace meets no duplicate key; documents without matching rows are absent.
Counts loadCounts(db::Connection& conn, std::string_view sql, std::string_view context) {
  Counts counts;
  try {
    conn.each(sql, [&](const db::Row& r) {
      docCount row{r.text(0), r.int64(1)};
      counts.emplace(std::move(row.DocumentID), row.N);
    });
  } catch (const std::exception&) {
    base::RethrowWrapped(context);
  }
  return counts;
}

// An absent document means a count of zero, since the grouped queries return no row for it.
std::int64_t countOf(const Counts& counts, const std::string& id) {
  const auto it = counts.find(id);
  return it == counts.end() ? 0 : it->second;
}

}  // namespace

std::vector<documentSummary> documentSummaries(db::Database& database) {
  auto lease = database.acquire();
  std::vector<documentSummary> summaries;
  try {
    lease->each(std::string("SELECT ") + kDocumentColumns +
                    " FROM documents WHERE deleted_at IS NULL ORDER BY created_at DESC",
                [&](const db::Row& r) { summaries.push_back({documentFromRow(r)}); });
  } catch (const std::exception&) {
    base::RethrowWrapped("load documents");
  }
  const Counts total = loadCounts(*lease, kCountAssigned, "count assignments");
  const Counts green = loadCounts(*lease, kCountAcknowledged, "count acknowledged");
  const Counts yellow = loadCounts(*lease, kCountViewed, "count viewed");
  const Counts sent = loadCounts(*lease, kCountSent, "count notifications");
  for (auto& s : summaries) {
    const std::string& id = s.Document.ID;
    s.TotalAssigned = countOf(total, id);
    s.Green = countOf(green, id);
    s.Yellow = countOf(yellow, id);
    // With 10 assigned, 6 acknowledged and 3 only opened, 1 is left as red.
    s.Red = s.TotalAssigned - s.Green - s.Yellow;
    s.Sent = countOf(sent, id);
  }
  return summaries;
}

}  // namespace veridy::server
