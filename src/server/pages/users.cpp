#include "server/pages/users.h"

#include <optional>
#include <string>

#include "server/pages/page.h"

namespace veridy::server::pages {

namespace {

constexpr std::string_view kAbsent = "\u2014";  // em dash

std::string orDash(const std::optional<std::string>& value) {
  return value ? *value : std::string(kAbsent);
}

}  // namespace

nlohmann::json UsersPage::data() const {
  // The templates cannot branch on a number or an absent value inside a list, so the row
  // style, the badge and the dashes for absent contacts are decided here.
  nlohmann::json rows = nlohmann::json::array();
  for (const adminUserRow& r : Rows) {
    const bool done = r.Pending == 0;
    rows.push_back({{"User", userView(r.User)},
                    {"Pending", r.Pending},
                    {"RowClass", done ? "user-row-ok" : "user-row-pending"},
                    {"BadgeClass", done ? "badge-success" : "badge-warning"},
                    {"EmailShown", orDash(r.User.Email)},
                    {"SlackShown", orDash(r.User.SlackHandle)},
                    {"RocketChatShown", orDash(r.User.RocketChatUsername)}});
  }
  const bool hasRows = !rows.empty();
  nlohmann::json out = {{"PageTitle", "Users"},
                        {"Rows", std::move(rows)},
                        {"HasRows", hasRows},
                        {"NoUsers", !hasRows && List.Search.empty()},
                        {"NoMatch", !hasRows && !List.Search.empty()},
                        {"Paged", Paged}};
  if (Paged) {
    out.update(List.data());
    const std::string count = groupedNumber(List.Total) + (List.Total == 1 ? " user" : " users");
    out["TotalText"] = List.Search.empty() ? count : count + " found";
    // The archive form sends these back, so the list comes back where it was.
    out["ReturnPage"] = List.Page > 1 ? std::to_string(List.Page) : "";
  }
  return out;
}

nlohmann::json UserNewPage::data() const {
  return {{"PageTitle", "Add User"},
          {"Form",
           {{"Name", Form.Name},
            {"Email", Form.Email},
            {"SlackHandle", Form.SlackHandle},
            {"RocketChatUsername", Form.RocketChatUsername}}}};
}

nlohmann::json UserEditPage::data() const {
  return {{"PageTitle", "Edit User"}, {"User", userView(User)}};
}

}  // namespace veridy::server::pages
