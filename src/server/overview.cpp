/*
 * Fills the dashboard, archive and audit pages from store queries and hands each to the renderer.
 * The dashboard and archive fetch their counts as maps keyed by ID and join them in memory to the
 * listed records. Strings and records are moved into the page rather than copied, so a field
 * needed for a lookup must be read before its owner is moved.
 */
#include "server/overview.h"

#include <map>

#include "server/pages/overview.h"
#include "store/summaries.h"

namespace veridy::server {

namespace {

constexpr int kRecentEvents = 10;

// An ID absent from the map counts as zero.
std::int64_t countOf(const store::CountsByID& counts, const std::string& id) {
  const auto it = counts.find(id);
  return it == counts.end() ? 0 : it->second;
}

std::int64_t countIn(const std::map<std::string, std::int64_t>& counts, const std::string& id) {
  const auto it = counts.find(id);
  return it == counts.end() ? 0 : it->second;
}

}  // namespace

void OverviewArea::registerRoutes(http::RouteGroup& admin) {
  admin.Get("/", [this](http::Context& c) { handleAdminDashboard(c); });
  admin.Get("/archive", [this](http::Context& c) { handleAdminArchiveList(c); });
  admin.Get("/settings/audit", [this](http::Context& c) { handleAdminAuditRecord(c); });
}

void OverviewArea::handleAdminDashboard(http::Context& ctx) {
  pages::DashboardPage page;
  page.TotalUsers = stores_.users.countActive();
  page.PendingAcknowledgments = stores_.assignments.countPending();
  // Every figure comes from the documents list's counters and the due-date rows' own index, so
  // the board costs one row per document, whatever the number of recipients behind it.
  const base::Time now = base::Now();
  // Both queries get the same instant, so the two figures describe one moment.
  const std::map<std::string, std::int64_t> overdue = stores_.deadlines.overdueByDocument(now);
  const std::map<std::string, std::int64_t> dueThisWeek = stores_.deadlines.dueThisWeekByDocument(now);
  // Sums the counts per document: 2 on one and 3 on another give 5.
  for (const auto& [id, n] : overdue) page.Overdue += n;
  for (const auto& [id, n] : dueThisWeek) page.DueThisWeek += n;
  for (store::documentSummary& s : store::documentSummaries(stores_.database())) {
    pages::DashboardPage::Progress p;
    p.DocumentID = std::move(s.Document.ID);
    p.Name = std::move(s.Document.FriendlyName);
    p.Assigned = s.TotalAssigned;
    p.Acknowledged = s.Green;
    // Looks up by p.DocumentID because s.Document.ID was moved from above.
    p.Overdue = countIn(overdue, p.DocumentID);
    p.DueThisWeek = countIn(dueThisWeek, p.DocumentID);
    page.Documents.push_back(std::move(p));
  }
  page.TotalDocuments = static_cast<std::int64_t>(page.Documents.size());
  const store::OutboxCounts outbox = stores_.outbox.counts();
  page.OutboxFailed = outbox.Failed;
  page.OutboxRetrying = outbox.Retrying;
  // Takes only the two IDs out of the event, while the callers move its other strings, so no
  // string is taken twice. The user ID is left empty when the user is not active.
  const auto about = [](store::RecentEvent& e) {
    return pages::DashboardPage::Subject{std::move(e.DocumentID), e.UserActive ? std::move(e.UserID) : ""};
  };
  for (store::RecentEvent& e : stores_.acknowledgments.recent(kRecentEvents)) {
    page.RecentAcknowledgments.push_back(
        {std::move(e.UserName), std::move(e.DocumentName), e.At.value_or(base::Time{}), about(e)});
  }
  for (store::RecentEvent& e : stores_.notificationLogs.recent(kRecentEvents)) {
    page.RecentSends.push_back({std::move(e.UserName), std::move(e.DocumentName), std::move(e.Channel), e.At,
                                e.ChannelPost, about(e)});
  }
  renderer_.render(ctx, 200, page);
}

void OverviewArea::handleAdminAuditRecord(http::Context& ctx) {
  pages::AuditPage page;
  store::ChainHead head = stores_.auditChain.head();
  page.ChainPosition = head.Position;
  page.ChainHash = std::move(head.Hash);
  renderer_.render(ctx, 200, page);
}

void OverviewArea::handleAdminArchiveList(http::Context& ctx) {
  pages::ArchivePage page;
  std::vector<db::Document> documents = stores_.documents.listArchived();
  std::vector<db::User> users = stores_.users.listArchived();
  // Each map is fetched once for all rows, so a longer archive adds no further count queries.
  const store::CountsByID documentAcks = stores_.acknowledgments.countsByDocument();
  const store::CountsByID userAcks = stores_.acknowledgments.countsByUser();
  for (db::Document& d : documents) {
    // Read before d is moved into the page, since the lookup needs its ID.
    const std::int64_t acks = countOf(documentAcks, d.ID);
    page.Documents.push_back({std::move(d), acks});
  }
  for (db::User& u : users) {
    const std::int64_t acks = countOf(userAcks, u.ID);
    page.Users.push_back({std::move(u), acks});
  }
  renderer_.render(ctx, 200, page);
}

}  // namespace veridy::server
