/*
 * Runs two read-only queries, one over recorded acknowledgments and one over assignments that have
 * none, and copies their rows into plain records. Both methods take the same path: withContext
 * names the load that failed, a connection acquired for the one statement passes each row to a
 * callback, and the callback reads columns by position. A SELECT list and its callback therefore
 * have to change together.
 */
#include "store/report.h"

#include "store/rows.h"

namespace veridy::store {

namespace {

constexpr std::string_view kNewAcknowledgments =
    "SELECT d.friendly_name AS document_name, u.name AS user_name, a.acknowledged_at AS ack_time "
    "FROM acknowledgments AS a JOIN documents d ON d.id = a.document_id JOIN users u ON u.id = "
    "a.user_id "
    "WHERE a.acknowledged_at >= ? ORDER BY a.acknowledged_at DESC";
// The window count is taken before LIMIT applies: one statement gives the rows and the total.
constexpr std::string_view kPendingAssignments =
    "SELECT d.friendly_name AS document_name, u.name AS user_name, COUNT(*) OVER () AS total "
    "FROM assignments AS asg "
    "JOIN documents d ON d.id = asg.document_id AND d.deleted_at IS NULL "
    "JOIN users u ON u.id = asg.user_id AND u.deleted_at IS NULL "
    "LEFT JOIN acknowledgments a ON a.document_id = asg.document_id AND a.user_id = asg.user_id "
    "WHERE a.id IS NULL ORDER BY d.friendly_name, u.name LIMIT ?";

}  // namespace

std::vector<NewAcknowledgment> Reports::newAcknowledgments(base::Time since) {
  return withContext("load new acknowledgments", [&] {
    std::vector<NewAcknowledgment> out;
    db_.acquire()->each(
        kNewAcknowledgments,
        [&](const db::Row& r) {
          out.push_back({r.text(0), r.text(1), r.time(2)});
        },
        since);
    return out;
  });
}

PendingAssignments Reports::pendingAssignments(std::int64_t limit) {
  return withContext("load pending acknowledgments", [&] {
    PendingAssignments out;
    db_.acquire()->each(
        kPendingAssignments,
        [&](const db::Row& r) {
          out.Rows.push_back({r.text(0), r.text(1)});
          // Each row repeats the same total, so overwriting it loses nothing: with 7 pending and a
          // limit of 3, Rows gets 3 entries and Total is 7. If no row comes back, Total stays 0.
          out.Total = r.int64(2);
        },
        limit);
    return out;
  });
}

}  // namespace veridy::store
