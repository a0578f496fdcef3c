/*
 * Shapes the assign-recipients and document-status pages into the values their templates read.
 * data() builds a JSON object of display strings, links and flags, while the people on the assign
 * page go through list(), which fills one template row at a time. Both work from the page's own
 * fields, which must be filled beforehand. The choices of which status outranks another, which
 * form gets a date back and when bulk actions apply are made here.
 */
#include "server/pages/assignments.h"

#include "base/due_date.h"
#include "server/pages/outbox.h"
#include "server/pages/overview.h"
#include "server/pages/page.h"

namespace veridy::server::pages {

nlohmann::json DocumentAssignPage::data() const {
  nlohmann::json out = {{"PageTitle", "Assign Recipients"}, {"Document", documentView(Document)}};
  // The key is left out when the document has no due date.
  if (DueAt) out["DueDate"] = base::FormatDueDate(*DueAt);
  nlohmann::json groups = nlohmann::json::array();
  for (const db::Group& g : Groups) {
    groups.push_back({{"ID", g.ID},
                      {"Name", g.Name},
                      {"Members", groupedNumber(g.Members)},
                      {"Checked", CheckedGroups.contains(g.ID)}});
  }
  nlohmann::json live = nlohmann::json::array();
  // StopURL names only the document and is the same for each entry; ID is what tells the groups
  // apart.
  for (const db::Group& g : LiveGroups) {
    live.push_back({{"ID", g.ID},
                    {"Name", g.Name},
                    {"StopURL", "/admin/documents/" + Document.ID + "/assign/stop-live"}});
  }
  nlohmann::json filterGroups = nlohmann::json::array();
  // The same groups again, now for the search filter: GroupFilter marks the selected one,
  // independently of the ticks in CheckedGroups.
  for (const db::Group& g : Groups) {
    filterGroups.push_back({{"ID", g.ID}, {"Name", g.Name}, {"Selected", g.ID == GroupFilter}});
  }
  out["FilterGroups"] = std::move(filterGroups);
  out["Search"] = Search;
  out["GroupFilter"] = GroupFilter;
  out["Filtered"] = !Search.empty() || !GroupFilter.empty();
  // The noun follows the total, not the number shown: "1 of 1 person shown", but "1 of 40 people
  // shown".
  out["ShownText"] = groupedNumber(static_cast<std::int64_t>(Users.size())) + " of " + groupedNumber(ActiveUsers) +
                     (ActiveUsers == 1 ? " person shown" : " people shown");
  // Starts from the assigned people the current list leaves out: 3 hidden and 2 assigned rows
  // shown make 5 selected, with "3 of them not shown here".
  std::int64_t selected = HiddenAssigned;
  for (const userRow& r : Users) selected += r.Assigned ? 1 : 0;
  out["HiddenAssigned"] = HiddenAssigned;
  out["HiddenAssignedText"] = HiddenAssigned == 0 ? std::string()
                                                  : groupedNumber(HiddenAssigned) + " of them not shown here";
  out["SelectedCount"] = groupedNumber(selected);
  // The date and its error go back to the form they came from.
  out["PickerDueDate"] = GroupDueDate ? "" : SelectionDueDate;
  out["PickerDueError"] = GroupDueDate ? "" : DueDateError;
  out["GroupDueDate"] = GroupDueDate ? SelectionDueDate : "";
  out["GroupDueError"] = GroupDueDate ? DueDateError : "";
  out["LiveChecked"] = LiveChecked;
  // Must be read before groups is moved into out below.
  out["HasGroups"] = !groups.empty();
  out["GroupFormURL"] = "/admin/documents/" + Document.ID + "/assign/group";
  out["GroupOptions"] = std::move(groups);
  out["LiveGroups"] = std::move(live);
  return out;
}

web::TemplateList DocumentAssignPage::list() const {
  // The lambda keeps this and reads Users when a row is asked for, so the page must outlive the
  // returned list and Users must not change meanwhile.
  return {"Users", Users.size(), [this](std::size_t i, web::TemplateRow& row) {
            const userRow& r = Users[i];
            row.number("Row", static_cast<std::int64_t>(i));
            row.text("UserID", r.User.ID);
            row.text("Name", r.User.Name);
            row.text("Email", r.User.Email ? std::string_view(*r.User.Email) : std::string_view());
            row.flag("Assigned", r.Assigned);
            row.flag("WasAssigned", r.WasAssigned);
            // An acknowledgment makes the last opening irrelevant, so only one of the two is shown.
            if (r.AcknowledgedAt) {
              row.text("StatusClass", "text-success");
              row.text("StatusText", "Acknowledged " + shortTime(r.AcknowledgedAt));
            } else if (r.LastAccess) {
              // Neither this branch nor the one above looks at Assigned, so someone who viewed the
              // document but is not assigned shows the viewing, not "Not assigned".
              row.text("StatusClass", "");
              row.text("StatusText", "Last viewed " + shortTime(r.LastAccess));
            } else if (r.Assigned) {
              row.text("StatusClass", "text-tertiary");
              row.text("StatusText", "Never viewed");
            } else {
              row.text("StatusClass", "text-tertiary");
              row.text("StatusText", "Not assigned");
            }
            row.text("DueDate", r.DueAt ? "Own due date " + base::FormatDueDate(*r.DueAt) : std::string());
          }};
}

nlohmann::json DocumentStatusPage::data() const {
  nlohmann::json rows = nlohmann::json::array();
  // ShowSelect depends on the document alone, SelectID on the recipient too: an archived recipient
  // of an active document keeps the selection column but has an empty ID. AckVersion is 3 for an
  // acknowledged row of a version 3 document, and 0 for version 1 or without an acknowledgment.
  for (const Row& r : Rows) {
    // Every key is always present: the template's "else" branches (the dashes) need them.
    rows.push_back({{"User", userView(r.User)},
                    {"UserArchived", r.User.DeletedAt.has_value()},
                    {"AcknowledgedAt", shortTime(r.AcknowledgedAt)},
                    {"LastAccess", shortTime(r.LastAccess)},
                    {"DocumentOpened", shortTime(r.DocumentOpenedAt)},
                    {"Link", r.Link},
                    {"Status", store::statusName(r.Status)},
                    {"StatusLabel", store::statusLabel(r.Status)},
                    {"Overdue", r.Overdue},
                    {"DueDate", r.DueAt ? base::FormatDueDate(*r.DueAt) : ""},
                    // Of a revised document, the version each acknowledgment is for.
                    {"AckVersion", Document.Version > 1 && r.AcknowledgedAt ? Document.Version : 0},
                    {"EarlierAck", r.Earlier ? "Version " + std::to_string(r.Earlier->Version) +
                                                   " acknowledged " + shortTime(r.Earlier->At)
                                             : ""},
                    // Bulk actions apply to active recipients of an active document.
                    {"ShowSelect", !Document.DeletedAt},
                    {"SelectID", !Document.DeletedAt && !r.User.DeletedAt ? r.User.ID : ""},
                    {"SelectName", r.User.Name}});
  }
  nlohmann::json versions = nlohmann::json::array();
  for (const store::DocumentVersion& v : Versions) {
    // Content is the original filename for an upload and the link target for other types, empty
    // when the value is missing.
    versions.push_back({{"Version", v.Version},
                        {"Published", shortTime(v.PublishedAt)},
                        {"Superseded", shortTime(v.SupersededAt)},
                        {"Content", v.Type == db::kDocumentTypeUpload ? v.OriginalFilename.value_or("")
                                                                      : v.LinkTarget.value_or("")},
                        {"ContentSha256", v.ContentSha256.value_or("")},
                        {"Note", v.Note.value_or("")}});
    // The uploaded file an earlier acknowledgment was for stays on record and downloadable;
    // always present, so that a link's row takes the template's "else" branch.
    versions.back()["FileURL"] =
        v.Type == db::kDocumentTypeUpload && v.UploadedPath && !v.UploadedPath->empty()
            ? "/admin/documents/" + Document.ID + "/versions/" + std::to_string(v.Version) + "/file"
            : "";
  }
  // Taken before versions is moved into out.
  const bool hasVersions = !versions.empty();
  nlohmann::json out = {{"PageTitle", "Document Status"},
                        {"HasVersions", hasVersions},
                        {"Versions", std::move(versions)},
                        {"Document", documentView(Document)},
                        {"Archived", Document.DeletedAt.has_value()},
                        {"Rows", std::move(rows)},
                        {"HasRuns", !Runs.empty()},
                        {"Runs", runProgressView(Runs)}};
  if (LinksExpire) out["LinksExpire"] = shortTime(LinksExpire);
  // Unlike the keys of a row, these exist only when the document has a due date of its own.
  if (DueAt) {
    out["DueDate"] = base::FormatDueDate(*DueAt);
    out["OverdueCount"] = OverdueCount;
  }
  out["NotifyAllConfirm"] = NotifyAllConfirm;
  out["NotifyPendingConfirm"] = NotifyPendingConfirm;
  // Both flags need an empty table; Counts.All then separates a document without recipients from a
  // search, filter or page that shows none of them.
  out["NoRecipients"] = Rows.empty() && Counts.All == 0;
  out["NoMatch"] = Rows.empty() && Counts.All > 0;
  out["Paged"] = Paged;
  out["CanBulk"] = !Document.DeletedAt && !Rows.empty();
  // "All N matching" is worth offering only when they do not all fit on the page.
  const std::int64_t matching = Paged ? List.Total : static_cast<std::int64_t>(Rows.size());
  // With 120 matching and 50 on the page this is 120; with 30 matching and all 30 shown it is 0,
  // meaning no offer. An unpaged list gives 0 too.
  out["MatchingCount"] = matching > static_cast<std::int64_t>(Rows.size()) ? matching : 0;
  out["MatchingText"] = groupedNumber(matching);
  out["ReturnSearch"] = Paged ? List.Search : "";
  out["ReturnFilter"] = Paged ? List.Filter : "";
  // The first page is left empty as the default; page 3 gives "3".
  out["ReturnPage"] = Paged && List.Page > 1 ? std::to_string(List.Page) : "";
  if (Paged) {
    // update overwrites keys already in out, so Filter is set after it and wins.
    out.update(List.data());
    out["Filter"] = List.Filter;
    // One link per colour, the current one marked; each starts again from the first page.
    nlohmann::json filters = nlohmann::json::array();
    // Appends through a reference to filters, so the calls must come before filters is moved into
    // out. Four green recipients give the label "Acknowledged (4)".
    const auto filter = [&](std::string_view value, std::string_view label, std::int64_t n) {
      filters.push_back({{"Label", std::string(label) + " (" + groupedNumber(n) + ")"},
                         {"URL", List.urlWithFilter(value)},
                         {"Current", List.Filter == value}});
    };
    // The empty value means no filter, so "All" is the current link when List.Filter is empty.
    filter("", "All", Counts.All);
    filter("green", "Acknowledged", Counts.Green);
    filter("yellow", "Viewed", Counts.Yellow);
    filter("red", "Not Started", Counts.Red);
    if (DueFilters) {
      filter(kFilterOverdue, "Overdue", OverdueCount);
      filter(kFilterDueThisWeek, "Due this week", Counts.DueThisWeek);
    }
    out["Filters"] = std::move(filters);
    // Reads "7 recipients" for the plain list and "1 recipient found" once a filter or search is
    // set.
    out["TotalText"] = groupedNumber(List.Total) + (List.Total == 1 ? " recipient" : " recipients") +
                       (List.Filter.empty() && List.Search.empty() ? "" : " found");
  }
  return out;
}

}  // namespace veridy::server::pages
