#include "server/pages/overview.h"

#include "base/strings.h"
#include "server/pages/page.h"

namespace veridy::server::pages {

nlohmann::json DashboardPage::data() const {
  nlohmann::json acks = nlohmann::json::array();
  for (const Acknowledgment& a : RecentAcknowledgments) {
    acks.push_back({{"DocumentName", a.DocumentName},
                    {"UserName", a.UserName},
                    {"When", shortTime(a.When)}});
  }
  nlohmann::json sends = nlohmann::json::array();
  for (const Send& s : RecentSends) {
    sends.push_back({{"DocumentName", s.DocumentName},
                     {"UserName", s.UserName},
                     {"Channel", prettyChannelName(s.Channel)},
                     {"ChannelPost", s.ChannelPost},
                     {"When", shortTime(s.When)}});
  }
  return {{"PageTitle", "Dashboard"},
          {"TotalUsers", TotalUsers},
          {"TotalDocuments", TotalDocuments},
          {"PendingAcknowledgments", PendingAcknowledgments},
          {"Overdue", Overdue},
          {"DueThisWeek", DueThisWeek},
          {"RecentAcknowledgments", std::move(acks)},
          {"RecentSends", std::move(sends)},
          {"ChainPosition", ChainPosition},
          {"ChainHash", ChainHash},
          {"OutboxNotice", OutboxFailed > 0 || OutboxRetrying > 0},
          {"OutboxFailed", OutboxFailed},
          {"OutboxRetrying", OutboxRetrying}};
}

nlohmann::json ArchivePage::data() const {
  nlohmann::json documents = nlohmann::json::array();
  for (const DocumentRow& r : Documents) {
    documents.push_back({{"Document", documentView(r.Document)}, {"Acks", r.Acks}});
  }
  nlohmann::json users = nlohmann::json::array();
  for (const UserRow& r : Users) {
    users.push_back({{"User", userView(r.User)}, {"Acks", r.Acks}});
  }
  return {
      {"PageTitle", "Archive"}, {"Documents", std::move(documents)}, {"Users", std::move(users)}};
}

}  // namespace veridy::server::pages
