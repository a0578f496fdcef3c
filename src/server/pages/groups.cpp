/*
 * Shapes the group list and the group edit form into template data. The list page merges the
 * paging keys of its Listing with its own and tells having no groups from a search without hits.
 * The edit page lists the candidates it holds and words how many there are in all.
 */
#include "server/pages/groups.h"

#include "server/pages/page.h"

namespace veridy::server::pages {

nlohmann::json GroupsPage::data() const {
  nlohmann::json rows = nlohmann::json::array();
  for (const db::Group& g : Rows) {
    rows.push_back({{"ID", g.ID},
                    {"Name", g.Name},
                    {"MembersText", groupedNumber(g.Members) + (g.Members == 1 ? " member" : " members")},
                    {"MembersURL", "/admin/users?group=" + g.ID}});
  }
  // Read before rows is moved into out, after which it no longer holds the list.
  const bool hasRows = !rows.empty();
  nlohmann::json out = {{"PageTitle", "Groups"},
                        {"Rows", std::move(rows)},
                        {"HasRows", hasRows},
                        {"NoGroups", !hasRows && List.Search.empty()},
                        {"NoMatch", !hasRows && !List.Search.empty()},
                        {"Typed", Typed}};
  // update() overwrites keys that exist already, so a key set above must not share its name with
  // one from Listing::data().
  out.update(List.data());
  const std::string count = groupedNumber(List.Total) + (List.Total == 1 ? " group" : " groups");
  out["TotalText"] = List.Search.empty() ? count : count + " found";
  out["ReturnPage"] = List.Page > 1 ? std::to_string(List.Page) : "";
  return out;
}

nlohmann::json GroupEditPage::data() const {
  nlohmann::json candidates = nlohmann::json::array();
  for (const db::User& u : Candidates) {
    candidates.push_back({{"ID", u.ID}, {"Name", u.Name}, {"Email", u.Email.value_or("")}});
  }
  // Also read before the move below.
  const bool any = !candidates.empty();
  const auto shown = static_cast<std::int64_t>(Candidates.size());
  // With a search, a CandidateTotal of 240 and 100 in Candidates, the text is "240 people not in
  // the group match (the first 100 shown)" and MatchingCount is 240. When all are shown,
  // MatchingCount is 0.
  return {{"PageTitle", "Edit Group"},
          {"Group", {{"ID", Group.ID}, {"Name", Group.Name}}},
          {"MembersText", groupedNumber(Members) + (Members == 1 ? " member" : " members")},
          {"Search", Search},
          {"Candidates", std::move(candidates)},
          {"HasCandidates", any},
          {"CandidatesText", groupedNumber(CandidateTotal) + (CandidateTotal == 1 ? " person" : " people") +
                                 " not in the group" + (Search.empty() ? "" : " match") +
                                 (CandidateTotal > shown ? " (the first " + groupedNumber(shown) + " shown)" : "")},
          {"MatchingCount", CandidateTotal > shown ? CandidateTotal : 0},
          {"MatchingText", groupedNumber(CandidateTotal)}};
}

}  // namespace veridy::server::pages
