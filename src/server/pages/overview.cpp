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

nlohmann::json AdminErrorPage::data() const {
  std::string title = "Request Not Completed";
  std::string explanation = "The request could not be completed.";
  switch (Status) {
    case 400:
      title = "Request Not Understood";
      explanation = "The request was incomplete or malformed.";
      break;
    case 403:
      title = "Not Allowed";
      explanation = "This action is not allowed. If a form was open for a long time, load the page again and "
                    "repeat what you did.";
      break;
    case 404:
      title = "Not Found";
      explanation = "There is nothing at this address: the record may have been deleted, or the address was "
                    "mistyped.";
      break;
    case 405:
      title = "Not Allowed Here";
      explanation = "This address does not take this kind of request.";
      break;
    default:
      break;
  }
  return {{"PageTitle", title}, {"Title", title}, {"Explanation", explanation},
          {"Status", Status},   {"Message", Message}};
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
      {"PageTitle", "Archive"}, {"Documents", std::move(documents)}, {"HasUsers", !Users.empty()},
      {"Users", std::move(users)}};
}

}  // namespace veridy::server::pages
