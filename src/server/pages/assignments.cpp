#include "server/pages/assignments.h"

#include "server/pages/page.h"

namespace veridy::server::pages {

nlohmann::json DocumentAssignPage::data() const {
  nlohmann::json rows = nlohmann::json::array();
  for (const userRow& r : Users) {
    // Every key is always present: the template's "else" branches need them inside a list.
    // An acknowledgment makes the last opening irrelevant, so only one of the two is shown.
    rows.push_back({{"User", userView(r.User)},
                    {"Assigned", r.Assigned},
                    {"AcknowledgedAt", shortTime(r.AcknowledgedAt)},
                    {"LastAccess", r.AcknowledgedAt ? std::string() : shortTime(r.LastAccess)}});
  }
  return {{"PageTitle", "Assign Recipients"},
          {"Document", documentView(Document)},
          {"Users", std::move(rows)}};
}

nlohmann::json DocumentStatusPage::data() const {
  nlohmann::json rows = nlohmann::json::array();
  for (const Row& r : Rows) {
    // Every key is always present: the template's "else" branches (the dashes) need them.
    rows.push_back({{"User", userView(r.User)},
                    {"UserArchived", r.User.DeletedAt.has_value()},
                    {"AcknowledgedAt", shortTime(r.AcknowledgedAt)},
                    {"LastAccess", shortTime(r.LastAccess)},
                    {"Link", r.Link},
                    {"Status", store::statusName(r.Status)},
                    {"StatusLabel", store::statusLabel(r.Status)}});
  }
  return {{"PageTitle", "Document Status"},
          {"Document", documentView(Document)},
          {"Archived", Document.DeletedAt.has_value()},
          {"Rows", std::move(rows)}};
}

}  // namespace veridy::server::pages
