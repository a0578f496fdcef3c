#include "server/overview.h"

#include "server/pages/overview.h"

namespace veridy::server {

namespace {

constexpr int kRecentEvents = 10;

std::int64_t countOf(const store::CountsByID& counts, const std::string& id) {
  const auto it = counts.find(id);
  return it == counts.end() ? 0 : it->second;
}

}  // namespace

void OverviewArea::registerRoutes(http::RouteGroup& admin) {
  admin.Get("/", [this](http::Context& c) { handleAdminDashboard(c); });
  admin.Get("/archive", [this](http::Context& c) { handleAdminArchiveList(c); });
}

void OverviewArea::handleAdminDashboard(http::Context& ctx) {
  pages::DashboardPage page;
  page.TotalUsers = stores_.users.countActive();
  page.TotalDocuments = stores_.documents.countActive();
  page.PendingAcknowledgments = stores_.assignments.countPending();
  const store::DueCounts due = stores_.deadlines.counts(base::Now());
  page.Overdue = due.Overdue;
  page.DueThisWeek = due.DueThisWeek;
  const store::OutboxCounts outbox = stores_.outbox.counts();
  page.OutboxFailed = outbox.Failed;
  page.OutboxRetrying = outbox.Retrying;
  for (store::RecentEvent& e : stores_.acknowledgments.recent(kRecentEvents)) {
    page.RecentAcknowledgments.push_back({std::move(e.UserName), std::move(e.DocumentName), e.At.value_or(base::Time{})});
  }
  for (store::RecentEvent& e : stores_.notificationLogs.recent(kRecentEvents)) {
    page.RecentSends.push_back({std::move(e.UserName), std::move(e.DocumentName),
                                std::move(e.Channel), e.At, e.ChannelPost});
  }
  store::ChainHead head = stores_.auditChain.head();
  page.ChainPosition = head.Position;
  page.ChainHash = std::move(head.Hash);
  renderer_.render(ctx, 200, page);
}

void OverviewArea::handleAdminArchiveList(http::Context& ctx) {
  pages::ArchivePage page;
  std::vector<db::Document> documents = stores_.documents.listArchived();
  std::vector<db::User> users = stores_.users.listArchived();
  const store::CountsByID documentAcks = stores_.acknowledgments.countsByDocument();
  const store::CountsByID userAcks = stores_.acknowledgments.countsByUser();
  for (db::Document& d : documents) {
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
