// The dashboard and the archive: read-only views computed by aggregate SQL.

#include <map>

#include "base/strings.h"
#include "base/timefmt.h"
#include "server/server.h"
#include "server/views.h"

namespace veridy::server {

// Builds two read-only admin pages. The dashboard shows totals, the number of open assignments and
// the ten latest acknowledgments and sends; the archive lists soft-deleted documents and users
// with their acknowledgment counts. Both handlers borrow one connection for all their queries,
// copy the rows into JSON and hand that to a template. A failing query is rethrown under the name
// of its step, so no half-filled page is rendered. Channel names are matched after trimming: a
// blank one gets a fixed label, an unlisted one comes back exactly as passed, spaces included.
std::string prettyChannelName(std::string_view channel) {
  const std::string_view name = base::TrimSpace(channel);
  if (name.empty()) return "Unknown channel";
  if (name == "email") return "Email";
  if (name == "slack") return "Slack";
  if (name == "rocketchat") return "Rocket.Chat";
  if (name == "no_channel") return "No channel configured";
  if (name == "token") return "Magic link";
  return std::string(channel);
}

namespace {

// Acknowledgments per document or per user, over the whole table.
std::map<std::string, std::int64_t> countsBy(db::Connection& c, const char* sql) {
  std::map<std::string, std::int64_t> counts;
  // Expects the id in column 0 and its count in column 1. GROUP BY yields an id once, so no entry
  // overwrites another. An id without acknowledgments forms no group and is missing from the map.
  c.each(sql, [&](const db::Row& r) { counts[r.text(0)] = r.int64(1); });
  return counts;
}

// Supplies the zero that the grouped query cannot: with counts {a: 3}, "a" gives 3 and "b" gives
// 0.
std::int64_t countOf(const std::map<std::string, std::int64_t>& counts, const std::string& id) {
  const auto it = counts.find(id);
  return it == counts.end() ? 0 : it->second;
}

}  // namespace

void Server::registerOverviewRoutes(http::RouteGroup& admin) {
  admin.Get("/", [this](http::Context& c) { handleAdminDashboard(c); });
  admin.Get("/archive", [this](http::Context& c) { handleAdminArchiveList(c); });
}

void Server::handleAdminDashboard(http::Context& ctx) {
  auto lease = app_.DB().acquire();
  nlohmann::json data = {{"PageTitle", "Dashboard"}};
  try {
    data["TotalUsers"] = lease->scalar("SELECT count(*) FROM users WHERE deleted_at IS NULL");
  } catch (const std::exception&) {
    base::RethrowWrapped("count users");
  }
  try {
    data["TotalDocuments"] = lease->scalar("SELECT count(*) FROM documents WHERE deleted_at IS NULL");
  } catch (const std::exception&) {
    base::RethrowWrapped("count documents");
  }
  try {
    // The inner joins drop assignments whose document or user is archived; the left join with
    // "ack.id IS NULL" keeps those without an acknowledgment. Of three assignments, one
    // acknowledged and one belonging to an archived user, the result is 1.
    data["PendingAcknowledgments"] = lease->scalar(
        "SELECT count(*) FROM assignments AS asg "
        "JOIN documents d ON d.id = asg.document_id AND d.deleted_at IS NULL "
        "JOIN users u ON u.id = asg.user_id AND u.deleted_at IS NULL "
        "LEFT JOIN acknowledgments ack ON ack.document_id = asg.document_id AND ack.user_id = asg.user_id "
        "WHERE ack.id IS NULL");
  } catch (const std::exception&) {
    base::RethrowWrapped("count pending acknowledgments");
  }
  nlohmann::json acks = nlohmann::json::array();
  try {
    // Unlike the totals above, there is no filter on deleted_at, so entries of archived documents
    // and users stay in this history.
    lease->each(
        "SELECT d.friendly_name AS document_name, u.name AS user_name, ack.acknowledged_at AS ack_time "
        "FROM acknowledgments AS ack JOIN documents d ON d.id = ack.document_id "
        "JOIN users u ON u.id = ack.user_id ORDER BY ack.acknowledged_at DESC LIMIT 10",
        [&](const db::Row& r) {
          acks.push_back({{"DocumentName", r.text(0)},
                          {"UserName", r.text(1)},
                          {"When", base::FormatShortTime(r.time(2))}});
        });
  } catch (const std::exception&) {
    base::RethrowWrapped("load recent acknowledgments");
  }
  nlohmann::json sends = nlohmann::json::array();
  try {
    lease->each(
        "SELECT d.friendly_name AS document_name, u.name AS user_name, nl.channel AS channel, "
        "nl.sent_at AS sent_at FROM notification_logs AS nl JOIN documents d ON d.id = nl.document_id "
        "JOIN users u ON u.id = nl.user_id ORDER BY nl.sent_at DESC LIMIT 10",
        [&](const db::Row& r) {
          // The send time is read as optional, because a log row may have none; the acknowledgment
          // time above is read as required.
          sends.push_back({{"DocumentName", r.text(0)},
                           {"UserName", r.text(1)},
                           {"Channel", prettyChannelName(r.text(2))},
                           {"When", shortTime(r.optTime(3))}});
        });
  } catch (const std::exception&) {
    base::RethrowWrapped("load recent notifications");
  }
  data["RecentAcknowledgments"] = std::move(acks);
  data["RecentSends"] = std::move(sends);
  render(ctx, 200, "admin/dashboard", data);
}

void Server::handleAdminArchiveList(http::Context& ctx) {
  std::vector<db::Document> documents;
  std::vector<db::User> users;
  std::map<std::string, std::int64_t> docAcks;
  std::map<std::string, std::int64_t> userAcks;
  {
    // The block gives the connection back before the views are built and the page is rendered;
    // everything needed later is copied into the four containers.
    auto lease = app_.DB().acquire();
    try {
      lease->each(std::string("SELECT ") + kDocumentColumns +
                      " FROM documents WHERE deleted_at IS NOT NULL ORDER BY deleted_at DESC",
                  [&](const db::Row& r) { documents.push_back(documentFromRow(r)); });
    } catch (const std::exception&) {
      base::RethrowWrapped("load archived documents");
    }
    try {
      lease->each(std::string("SELECT ") + kUserColumns +
                      " FROM users WHERE deleted_at IS NOT NULL ORDER BY deleted_at DESC",
                  [&](const db::Row& r) { users.push_back(userFromRow(r)); });
    } catch (const std::exception&) {
      base::RethrowWrapped("load archived users");
    }
    try {
      // One grouped query replaces a count per archived document. It also counts documents that
      // are not archived; those entries are just never looked up.
      docAcks = countsBy(*lease,
                         "SELECT document_id AS group_id, COUNT(*) AS n FROM acknowledgments GROUP BY document_id");
    } catch (const std::exception&) {
      base::RethrowWrapped("count document acknowledgments");
    }
    try {
      userAcks = countsBy(*lease, "SELECT user_id AS group_id, COUNT(*) AS n FROM acknowledgments GROUP BY user_id");
    } catch (const std::exception&) {
      base::RethrowWrapped("count user acknowledgments");
    }
  }
  nlohmann::json docRows = nlohmann::json::array();
  for (const db::Document& d : documents) {
    // An archived document that nobody acknowledged still gets a row, with Acks 0.
    docRows.push_back({{"Document", documentView(d)}, {"Acks", countOf(docAcks, d.ID)}});
  }
  nlohmann::json userRows = nlohmann::json::array();
  for (const db::User& u : users) {
    userRows.push_back({{"User", userView(u)}, {"Acks", countOf(userAcks, u.ID)}});
  }
  render(ctx, 200, "admin/archive",
         {{"PageTitle", "Archive"}, {"Documents", std::move(docRows)}, {"Users", std::move(userRows)}});
}

}  // namespace veridy::server
