/*
 * Builds the data for the import's upload form and for its preview. Of() pairs each row with its
 * decision, counts the decisions by kind and keeps only the first error rows and one page of rows;
 * data() then formats what was kept. The counts cover the whole file whatever the filter, so the
 * filter choices and CanConfirm do not depend on the page shown. Of() leaves ID, FileName, Ignored
 * and GroupColumn at their defaults: they have to be set before data(), which builds the URLs and
 * the column choice from them.
 */
#include "server/pages/user_import.h"

#include <algorithm>

#include "store/groups.h"

namespace veridy::server::pages {

namespace {

constexpr std::string_view kAbsent = "\u2014";  // em dash

std::string orDash(const std::optional<std::string>& value) {
  return value ? *value : std::string(kAbsent);
}

// Only whole mebibytes are shortened: 5242880 gives "5 MiB", while 1572864 (one and a half) stays
// in bytes, so the text is never a rounded limit.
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
    case store::ImportAction::kUpdate:
      label = "update";
      badge = "badge-info";
      break;
    // Shares the "update" label with real updates; the empty badge class and the detail tell them
    // apart here, and importFilterOf gives them separate filters.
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
  // Each changed value as "old → new", the dash standing for none.
  nlohmann::json changes = nlohmann::json::array();
  // For the other actions "Changes" is still present, as an empty array.
  if (d.Action == store::ImportAction::kUpdate) {
    for (const store::ImportChange& c : d.Changed) {
      changes.push_back({{"Column", c.Column},
                         {"Old", c.Old.empty() ? std::string(kAbsent) : c.Old},
                         {"New", c.New.empty() ? std::string(kAbsent) : c.New}});
    }
  }
  // A copy, so the mapped group can be appended without touching the row. The dash is kept for a
  // file without the groups column whose row has no mapped group; with the column, even an empty
  // list goes through formatList.
  std::vector<std::string> groups = r.HasGroups ? r.Groups : std::vector<std::string>{};
  if (!r.MappedGroup.empty()) groups.push_back(r.MappedGroup);
  return {{"Line", r.Line},
          {"Name", r.Fields.Name.empty() ? std::string(kAbsent) : r.Fields.Name},
          {"Email", orDash(r.Fields.Email)},
          {"Slack", orDash(r.Fields.SlackHandle)},
          {"RocketChat", orDash(r.Fields.RocketChatUsername)},
          {"Groups", groups.empty() && !r.HasGroups ? std::string(kAbsent) : store::Groups::formatList(groups)},
          {"Label", label},
          {"BadgeClass", badge},
          {"Detail", detail},
          {"Changes", std::move(changes)}};
}

}  // namespace

// These strings have to match the ones Of() accepts and the choices in data(); a new action needs
// all three changed together.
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

// Decisions are matched to rows by index, so rows must hold at least as many entries as
// preview.Decisions.
UserImportPreviewPage UserImportPreviewPage::Of(const std::vector<store::ImportRow>& rows,
                                                store::ImportPreview preview, bool hasGroups,
                                                Listing list) {
  UserImportPreviewPage page;
  page.Groups = std::move(preview.Groups);
  const std::vector<store::ImportDecision>& decisions = preview.Decisions;
  page.Total = static_cast<std::int64_t>(rows.size());
  page.List = std::move(list);
  // Cleared before the loop below, where an empty filter lets every row through; an unknown one
  // would match none.
  if (page.List.Filter != "new" && page.List.Filter != "update" &&
      page.List.Filter != "unchanged" && page.List.Filter != "error") {
    page.List.Filter.clear();
  }
  // Builds a full copy of one row, so it is called just for rows that are kept. The values follow
  // the order of Row's members.
  const auto row = [&](std::size_t i) {
    return Row{rows[i].Line, rows[i].Fields, rows[i].Groups, hasGroups, decisions[i], rows[i].MappedGroup};
  };
  // Indices of the rows that pass the filter, in file order; copying waits until the page is
  // known.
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
        // Errors past the cap are still counted: with 130 of them, 100 are kept and data() reports
        // the other 30 from the difference.
        if (page.Errors.size() < kListedErrors) page.Errors.push_back(row(i));
        break;
    }
    if (page.List.Filter.empty() || page.List.Filter == importFilterOf(action)) shown.push_back(i);
  }
  // The filtered total has to be set before the page is clamped, and the offset read after that.
  page.List.Total = static_cast<std::int64_t>(shown.size());
  page.List.clampPage();
  const auto first = static_cast<std::size_t>(page.List.offset());
  // Cuts the last page short: were the page size 50, 120 matching rows at offset 100 would give
  // rows 100 to 119.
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
    // A filter without rows is left out, but "All" stays even for an empty file.
    if (!c.value.empty() && c.count == 0) continue;
    filters.push_back({{"Label", std::string(c.label) + " (" + groupedNumber(c.count) + ")"},
                       {"URL", List.urlWithFilter(c.value)},
                       {"Current", List.Filter == c.value}});
  }

  // Unchanged and error rows write nothing: 3 new, 2 updated and 4 unchanged give "5 recipients",
  // and with no writes CanConfirm is false.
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
  // The list's keys replace any of the same name set above, so "Search" can only be dropped after
  // this merge.
  out.update(List.data());
  out.erase("Search");  // the preview is filtered, never searched

  // The ignored columns, and the choice of one of them to name each row's group. A column
  // named like a department is offered first.
  std::string ignoredText;
  nlohmann::json options = nlohmann::json::array();
  options.push_back({{"Value", ""}, {"Label", "None"}, {"Selected", !GroupColumn}});
  std::vector<const store::IgnoredColumn*> offered;
  for (const store::IgnoredColumn& c : Ignored) {
    ignoredText += (ignoredText.empty() ? "" : ", ") + c.Header;
    offered.push_back(&c);
  }
  // Stable, so both halves keep their order: A, B, C with only C group-like become C, A, B.
  // IgnoredText was built before this and keeps the original order.
  std::stable_partition(offered.begin(), offered.end(),
                        [](const store::IgnoredColumn* c) { return c->LooksLikeGroup; });
  std::string mapped;
  for (const store::IgnoredColumn* c : offered) {
    // An unset GroupColumn equals no index, not even 0, so then only "None" is selected and the
    // mapped header stays empty.
    const bool selected = GroupColumn == c->Index;
    if (selected) mapped = c->Header;
    options.push_back({{"Value", std::to_string(c->Index)}, {"Label", c->Header}, {"Selected", selected}});
  }
  out["HasIgnored"] = !Ignored.empty();
  out["IgnoredText"] = ignoredText;
  out["GroupOptions"] = std::move(options);
  out["GroupColumn"] = GroupColumn ? std::to_string(*GroupColumn) : "";
  out["MappedHeader"] = mapped;
  nlohmann::json plans = nlohmann::json::array();
  std::int64_t created = 0;
  for (const store::ImportGroupPlan& g : Groups) {
    // Only groups that do not exist yet are counted: one existing and one new give "1 group to
    // create".
    created += g.Exists ? 0 : 1;
    plans.push_back({{"Name", g.Name},
                     {"Exists", g.Exists},
                     {"Joining", rowsText(g.Joining, g.Exists ? "new member" : "member",
                                          g.Exists ? "new members" : "members")}});
  }
  out["GroupPlans"] = std::move(plans);
  out["GroupPlanText"] = Groups.empty() ? "" : rowsText(created, "group", "groups") + " to create";
  return out;
}

}  // namespace veridy::server::pages
