#include "server/pages/recipient.h"

#include "base/strings.h"
#include "server/pages/page.h"

namespace veridy::server::pages {

nlohmann::json HomePage::data() const {
  // ShowDirectory is always present: its "else" branch is the notice that documents are
  // reached only through personal links.
  if (!ShowDirectory) return {{"ShowDirectory", false}};
  nlohmann::json documents = nlohmann::json::array();
  for (const Entry& e : Documents) {
    documents.push_back({{"FriendlyName", e.FriendlyName}, {"Slug", e.Slug}});
  }
  return {{"ShowDirectory", true}, {"Documents", std::move(documents)}};
}

nlohmann::json DocumentViewPage::data() const {
  // A web address is a link; anything else (file://, smb://) is a path to copy, since
  // browsers refuse to open those from a web page.
  const bool web = base::AsciiStartsWithFold(DocumentURL, "http://") ||
                   base::AsciiStartsWithFold(DocumentURL, "https://");
  const bool acknowledged = Status == store::RecipientStatus::kGreen;
  nlohmann::json out = {{"PageTitle", Document.FriendlyName},
                        {"Document", documentView(Document)},
                        {"DocumentURL", DocumentURL},
                        {"DocumentURLIsWeb", web},
                        {"User", userView(User)},
                        {"Token", Token},
                        {"Status", store::statusName(Status)},
                        {"Acknowledged", acknowledged}};
  if (AcknowledgedAt) out["AcknowledgedAt"] = base::FormatLongTime(*AcknowledgedAt);
  return out;
}

nlohmann::json DocumentAckPage::data() const {
  return {{"PageTitle", Document.FriendlyName},
          {"Document", documentView(Document)},
          {"User", userView(User)},
          {"AcknowledgedAt", base::FormatLongTime(AcknowledgedAt)}};
}

nlohmann::json DocumentTokenRequiredPage::data() const {
  return {{"Document", documentView(Document)}};
}

nlohmann::json DocumentInvalidTokenPage::data() const {
  return {{"Document", documentView(Document)}};
}

}  // namespace veridy::server::pages
