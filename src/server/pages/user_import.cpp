#include "server/pages/user_import.h"

#include <algorithm>

#include "store/groups.h"

namespace veridy::server::pages {

namespace {

constexpr std::string_view kAbsent = "\u2014";  // em dash

std::string orDash(const std::optional<std::string>& value) {
  return value ? *value : std::string(kAbsent);
}

std::string sizeText(std::int64_t bytes) {
  constexpr std::int64_t kMiB = 1024 * 1024;
  if (bytes >= kMiB && bytes % kMiB == 0) return groupedNumber(bytes / kMiB) + " MiB";
  return groupedNumber(bytes) + " bytes";
}

std::string rowsText(std::int64_t n, std::string_view one, std::string_view many) {
  return groupedNumber(n) + " " + std::string(n == 1 ? one : many);
}

nlohmann::json rowView(const UserImportPreviewPage::Row& r) {
  const store::ImportDecision& d = r.Decision;
  std::string label = "new";
  std::string badge = "badge-success";
  std::string detail;
  switch (d.Action) {
    case store::ImportAction::kNew:
      break;
    case store::ImportAction::kUpdate: {
      label = "update";
      badge = "badge-info";
      detail = "changes ";
      for (std::size_t i = 0; i < d.Changed.size(); ++i)
        detail += (i > 0 ? ", " : "") + d.Changed[i];
      break;
    }
    case store::ImportAction::kUnchanged:
      label = "update";
      badge = "";
      detail = "no change";
      break;
    case store::ImportAction::kError:
      label = "error";
      badge = "badge-error";
      detail = d.Error;
      break;
  }
  return {{"Line", r.Line},
          {"Name", r.Fields.Name.empty() ? std::string(kAbsent) : r.Fields.Name},
          {"Email", orDash(r.Fields.Email)},
          {"Slack", orDash(r.Fields.SlackHandle)},
          {"RocketChat", orDash(r.Fields.RocketChatUsername)},
          {"Groups", !r.HasGroups ? std::string(kAbsent) : store::Groups::formatList(r.Groups)},
          {"Label", label},
          {"BadgeClass", badge},
          {"Detail", detail}};
}

}  // namespace

std::string_view importFilterOf(store::ImportAction action) {
  switch (action) {
    case store::ImportAction::kNew:
      return "new";
    case store::ImportAction::kUpdate:
      return "update";
    case store::ImportAction::kUnchanged:
      return "unchanged";
    case store::ImportAction::kError:
      return "error";
  }
  return "";
}

UserImportPreviewPage UserImportPreviewPage::Of(const std::vector<store::ImportRow>& rows,
                                                const std::vector<store::ImportDecision>& decisions,
                                                bool hasGroups, Listing list) {
  UserImportPreviewPage page;
  page.Total = static_cast<std::int64_t>(rows.size());
  page.List = std::move(list);
  if (page.List.Filter != "new" && page.List.Filter != "update" &&
      page.List.Filter != "unchanged" && page.List.Filter != "error") {
    page.List.Filter.clear();
  }
  const auto row = [&](std::size_t i) {
    return Row{rows[i].Line, rows[i].Fields, rows[i].Groups, hasGroups, decisions[i]};
  };
  std::vector<std::size_t> shown;
  for (std::size_t i = 0; i < decisions.size(); ++i) {
    const store::ImportAction action = decisions[i].Action;
    switch (action) {
      case store::ImportAction::kNew:
        ++page.Counts.Created;
        break;
      case store::ImportAction::kUpdate:
        ++page.Counts.Updated;
        break;
      case store::ImportAction::kUnchanged:
        ++page.Counts.Unchanged;
        break;
      case store::ImportAction::kError:
        ++page.Counts.Errors;
        if (page.Errors.size() < kListedErrors) page.Errors.push_back(row(i));
        break;
    }
    if (page.List.Filter.empty() || page.List.Filter == importFilterOf(action)) shown.push_back(i);
  }
  page.List.Total = static_cast<std::int64_t>(shown.size());
  page.List.clampPage();
  const auto first = static_cast<std::size_t>(page.List.offset());
  const std::size_t last =
      std::min(shown.size(), first + static_cast<std::size_t>(Listing::kPageSize));
  for (std::size_t k = first; k < last; ++k) page.Rows.push_back(row(shown[k]));
  return page;
}

nlohmann::json UserImportPage::data() const {
  nlohmann::json problems = nlohmann::json::array();
  for (const std::string& p : Problems) problems.push_back(p);
  return {{"PageTitle", "Import Users"},
          {"FileName", FileName},
          {"Problems", std::move(problems)},
          {"HasProblems", !Problems.empty()},
          {"MaxUploadText", sizeText(MaxUploadSize)}};
}

nlohmann::json UserImportPreviewPage::data() const {
  nlohmann::json rows = nlohmann::json::array();
  for (const Row& r : Rows) rows.push_back(rowView(r));
  nlohmann::json errors = nlohmann::json::array();
  for (const Row& r : Errors) errors.push_back(rowView(r));

  const std::string base = "/admin/users/import/" + ID;
  nlohmann::json filters = nlohmann::json::array();
  const struct {
    std::string_view value, label;
    std::int64_t count;
  } choices[] = {{"", "All", Total},
                 {"new", "New", Counts.Created},
                 {"update", "Update", Counts.Updated},
                 {"unchanged", "No change", Counts.Unchanged},
                 {"error", "Errors", Counts.Errors}};
  for (const auto& c : choices) {
    if (!c.value.empty() && c.count == 0) continue;
    filters.push_back({{"Label", std::string(c.label) + " (" + groupedNumber(c.count) + ")"},
                       {"URL", List.urlWithFilter(c.value)},
                       {"Current", List.Filter == c.value}});
  }

  const std::int64_t writes = Counts.Created + Counts.Updated;
  nlohmann::json out = {
      {"PageTitle", "Import Users"},
      {"FileName", FileName},
      {"ConfirmURL", base + "/confirm"},
      {"CancelURL", base + "/cancel"},
      {"TotalText", rowsText(Total, "row", "rows")},
      {"NewCount", groupedNumber(Counts.Created)},
      {"UpdateCount", groupedNumber(Counts.Updated)},
      {"UnchangedCount", groupedNumber(Counts.Unchanged)},
      {"ErrorCount", groupedNumber(Counts.Errors)},
      {"HasErrors", Counts.Errors > 0},
      {"Errors", std::move(errors)},
      {"ErrorsMore", Counts.Errors > static_cast<std::int64_t>(Errors.size())
                         ? groupedNumber(Counts.Errors - static_cast<std::int64_t>(Errors.size())) +
                               " more rows with errors are listed under the Errors filter below."
                         : ""},
      {"CanConfirm", writes > 0},
      {"WritesText", rowsText(writes, "recipient", "recipients")},
      {"Filters", std::move(filters)},
      {"Rows", std::move(rows)},
      {"HasRows", !Rows.empty()}};
  out.update(List.data());
  out.erase("Search");  // the preview is filtered, never searched
  return out;
}

}  // namespace veridy::server::pages
