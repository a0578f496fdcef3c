#include "server/pages/users.h"

#include <optional>
#include <string>

#include "server/pages/page.h"
#include "store/groups.h"

namespace veridy::server::pages {

namespace {

constexpr std::string_view kAbsent = "\u2014";  // em dash

std::string orDash(const std::optional<std::string>& value) {
  return value ? *value : std::string(kAbsent);
}

nlohmann::json groupNames(const std::vector<db::Group>& groups) {
  nlohmann::json names = nlohmann::json::array();
  for (const db::Group& g : groups) names.push_back({{"Name", g.Name}});
  return names;
}

// "Same address as Ann Lee" ("..., Bob and 2 others"): the badge of a user whose address another
// user has in another letter case; "" for none.
std::string sameAddressText(const std::vector<std::string>& others) {
  constexpr std::size_t kNamed = 2;
  if (others.empty()) return "";
  std::string out = "Same address as ";
  for (std::size_t i = 0; i < others.size() && i < kNamed; ++i)
    out += (i > 0 ? ", " : "") + others[i];
  if (others.size() > kNamed) {
    const std::size_t more = others.size() - kNamed;
    out += " and " + std::to_string(more) + (more == 1 ? " other" : " others");
  }
  return out;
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
                    {"RocketChatShown", orDash(r.User.RocketChatUsername)},
                    {"ShowGroups", !AllGroups.empty()},
                    {"GroupsShown",
                     r.Groups.empty() ? std::string(kAbsent) : store::Groups::formatList(r.Groups)},
                    {"SameAddress", sameAddressText(r.SameAddressAs)}});
  }
  const bool hasRows = !rows.empty();
  nlohmann::json out = {{"PageTitle", "Users"},
                        {"Rows", std::move(rows)},
                        {"HasRows", hasRows},
                        {"NoUsers", !hasRows && List.Search.empty() && !InGroup},
                        {"NoMatch", !hasRows && (!List.Search.empty() || InGroup)},
                        {"HasGroups", !AllGroups.empty()},
                        {"Paged", Paged}};
  if (!AllGroups.empty()) {
    nlohmann::json options = nlohmann::json::array();
    for (const db::Group& g : AllGroups) {
      options.push_back({{"ID", g.ID}, {"Name", g.Name}, {"Selected", InGroup && InGroup->ID == g.ID}});
    }
    out["GroupOptions"] = std::move(options);
  }
  if (InGroup) out["InGroup"] = {{"ID", InGroup->ID}, {"Name", InGroup->Name}};
  // The bulk actions: "all N matching" only when they do not all fit on the page; the group
  // actions only once groups exist. The list's search, page and group go back with the form.
  const std::int64_t matching = Paged ? List.Total : static_cast<std::int64_t>(Rows.size());
  out["MatchingCount"] = matching > static_cast<std::int64_t>(Rows.size()) ? matching : 0;
  out["MatchingText"] = groupedNumber(matching);
  out["BulkSearch"] = Paged ? List.Search : "";
  out["BulkPage"] = Paged && List.Page > 1 ? std::to_string(List.Page) : "";
  out["BulkGroup"] = Paged ? List.Group : "";
  if (Paged) {
    out.update(List.data());
    const std::string count = groupedNumber(List.Total) + (List.Total == 1 ? " user" : " users");
    out["TotalText"] = List.Search.empty() && !InGroup ? count : count + " found";
    // The archive form sends these back, so the list comes back where it was.
    out["ReturnPage"] = List.Page > 1 ? std::to_string(List.Page) : "";
    out["ReturnGroup"] = List.Group;
  }
  return out;
}

nlohmann::json UserNewPage::data() const {
  return {{"PageTitle", "Add User"},
          {"Form",
           {{"Name", Form.Name},
            {"Email", Form.Email},
            {"SlackHandle", Form.SlackHandle},
            {"RocketChatUsername", Form.RocketChatUsername},
            {"Groups", Form.Groups}}},
          {"GroupOptions", groupNames(AllGroups)}};
}

nlohmann::json UserEditPage::data() const {
  nlohmann::json user = userView(User);
  user["Groups"] = store::Groups::formatList(Groups);
  return {{"PageTitle", "Edit User"}, {"User", std::move(user)}, {"GroupOptions", groupNames(AllGroups)}};
}

}  // namespace veridy::server::pages
