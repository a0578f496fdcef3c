#include "server/assignments.h"

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "base/strings.h"
#include "base/uuid.h"
#include "server/deadline_form.h"
#include "server/lookups.h"
#include "server/pages/assignments.h"

namespace veridy::server {

void AssignmentsArea::registerRoutes(http::RouteGroup& admin) {
  admin.Get("/documents/:id/assign", [this](http::Context& c) { handleAdminDocumentAssignForm(c); });
  admin.Post("/documents/:id/assign", [this](http::Context& c) { handleAdminDocumentAssignSubmit(c); });
  admin.Post("/documents/:id/assign/group", [this](http::Context& c) { handleAdminDocumentAssignGroup(c); });
  admin.Post("/documents/:id/assign/stop-live", [this](http::Context& c) { handleAdminDocumentStopLive(c); });
  admin.Get("/documents/:id/status", [this](http::Context& c) { handleAdminDocumentStatus(c); });
}

void AssignmentsArea::handleAdminDocumentAssignForm(http::Context& ctx) {
  pages::DocumentAssignPage page;
  page.Document = findDocumentByParam(ctx, documents_);
  page.DueAt = deadlines_.forDocument(page.Document.ID).DueAt;
  const std::map<std::string, base::Time> own = deadlines_.overrides(page.Document.ID);
  std::vector<store::RecipientProgress> candidates = assignments_.candidates(page.Document.ID);
  page.Users.reserve(candidates.size());
  for (store::RecipientProgress& p : candidates) {
    std::optional<base::Time> due;
    if (const auto it = own.find(p.User.ID); it != own.end()) due = it->second;
    page.Users.push_back({std::move(p.User), p.Assigned, p.AcknowledgedAt, p.LastAccess, due});
  }
  page.Groups = groups_.list();
  page.LiveGroups = groups_.liveGroups(page.Document.ID);
  renderer_.render(ctx, 200, page);
}

namespace {

// The group a form names by its field group_id; none when it is not (or no longer) a group.
std::optional<db::Group> groupFromForm(http::Context& ctx, store::Groups& groups) {
  const auto id = base::ParseUUID(base::TrimSpace(ctx.request().FormValue("group_id")));
  return id ? groups.find(*id) : std::nullopt;
}

std::string recipientsText(std::int64_t n) {
  return std::to_string(n) + (n == 1 ? " recipient" : " recipients");
}

}  // namespace

void AssignmentsArea::handleAdminDocumentAssignGroup(http::Context& ctx) {
  const db::Document doc = findDocumentByParam(ctx, documents_);
  const std::string assignPath = "/admin/documents/" + doc.ID + "/assign";
  const auto group = groupFromForm(ctx, groups_);
  if (!group) return renderer_.redirectFlash(ctx, assignPath, kFlashError, "Choose a group");
  auto& req = ctx.request();
  if (req.FormValue("action") == "remove") {
    const std::int64_t removed = groups_.unassignDocument(doc.ID, group->ID);
    return renderer_.redirectFlash(ctx, assignPath, kFlashSuccess,
                                   "Removed " + recipientsText(removed) + " of " + group->Name +
                                       "; their acknowledgments are kept");
  }
  const bool live = req.FormValue("live") == "on";
  const std::int64_t assigned = groups_.assignDocument(doc.ID, group->ID, live);
  std::string message = "Assigned " + recipientsText(assigned) + " of " + group->Name;
  if (live) message += "; members who join later are assigned too";
  renderer_.redirectFlash(ctx, assignPath, kFlashSuccess, message);
}

void AssignmentsArea::handleAdminDocumentStopLive(http::Context& ctx) {
  const db::Document doc = findDocumentByParam(ctx, documents_);
  const std::string assignPath = "/admin/documents/" + doc.ID + "/assign";
  const auto group = groupFromForm(ctx, groups_);
  if (!group || !groups_.stopLive(doc.ID, group->ID)) {
    return renderer_.redirectFlash(ctx, assignPath, kFlashError, "This group is not assigned live");
  }
  renderer_.redirectFlash(ctx, assignPath, kFlashSuccess,
                          "Stopped assigning new members of " + group->Name + "; existing assignments are kept");
}

void AssignmentsArea::handleAdminDocumentAssignSubmit(http::Context& ctx) {
  const db::Document doc = findDocumentByParam(ctx, documents_);
  const auto active = users_.activeIDs();
  auto& req = ctx.request();
  std::set<std::string> selected;
  if (req.FormValue("assign_all") == "on") {
    selected.insert(active.begin(), active.end());
  } else if (base::AsciiStartsWithFold(req.Header("Content-Type"), "multipart/form-data")) {
    for (const auto& [name, value] : req.form().values()) {
      if (name == "user_ids" && active.contains(value)) selected.insert(value);
    }
  }
  // Own due dates, checked before anything is saved: a refusal changes nothing.
  std::map<std::string, std::optional<base::Time>> due;
  bool invalid = false;
  bool past = false;
  const base::Time now = base::Now();
  for (const std::string& id : selected) {
    due[id] = dueDateField(req.FormValue("due_" + id), invalid);
    past = past || (due[id] && *due[id] < now);
  }
  if (invalid) {
    return renderer_.redirectFlash(ctx, "/admin/documents/" + doc.ID + "/assign", kFlashError,
                                   "Due dates must be dates such as 2025-03-31");
  }
  assignments_.replaceActive(doc.ID, selected);
  deadlines_.setOverrides(doc.ID, due);
  if (past) renderer_.setFlash(ctx, kFlashError, kPastDueWarning);
  renderer_.redirectFlash(ctx, "/admin/documents/" + doc.ID + "/status", kFlashSuccess, "Assignments updated");
}

void AssignmentsArea::handleAdminDocumentStatus(http::Context& ctx) {
  pages::DocumentStatusPage page;
  page.Document = findAnyDocumentByParam(ctx, documents_);
  const bool archived = page.Document.DeletedAt.has_value();
  std::vector<store::RecipientProgress> recipients = assignments_.recipients(page.Document.ID);
  if (!archived) {
    // What Notify All and Notify Pending would send, asked in the browser before they do.
    std::vector<db::User> everyone, pending;
    for (const store::RecipientProgress& p : recipients) {
      if (p.User.DeletedAt) continue;
      everyone.push_back(p.User);
      if (!p.AcknowledgedAt) pending.push_back(p.User);
    }
    const auto dispatcher = channels_.current();
    const bool announcements = links_.config()()->ChatAnnouncements();
    page.NotifyAllConfirm = delivery::describeRun(dispatcher.get(), announcements, everyone);
    page.NotifyPendingConfirm = delivery::describeRun(dispatcher.get(), announcements, pending);
  }
  page.DueAt = deadlines_.forDocument(page.Document.ID).DueAt;
  const std::map<std::string, base::Time> own = deadlines_.overrides(page.Document.ID);
  const base::Time now = base::Now();
  const auto dueFor = [&](const std::string& userID) {
    const auto it = own.find(userID);
    return it != own.end() ? std::optional<base::Time>(it->second) : page.DueAt;
  };
  for (const store::RecipientProgress& p : recipients) {
    ++page.Counts.All;
    switch (p.status()) {
      case store::RecipientStatus::kGreen:
        ++page.Counts.Green;
        break;
      case store::RecipientStatus::kYellow:
        ++page.Counts.Yellow;
        break;
      case store::RecipientStatus::kRed:
        ++page.Counts.Red;
        break;
    }
    if (!p.User.DeletedAt && store::isOverdue(dueFor(p.User.ID), p.AcknowledgedAt.has_value(), now)) ++page.OverdueCount;
  }

  // Where the due dates stand, by the rules the dashboard counts with.
  const auto overdue = [&](const store::RecipientProgress& p) {
    return !p.User.DeletedAt && store::isOverdue(dueFor(p.User.ID), p.AcknowledgedAt.has_value(), now);
  };
  const auto dueThisWeek = [&](const store::RecipientProgress& p) {
    return !p.User.DeletedAt && store::isDueThisWeek(dueFor(p.User.ID), p.AcknowledgedAt.has_value(), now);
  };
  const bool hasDueDates = page.DueAt.has_value() || !own.empty();
  if (hasDueDates) {
    for (const store::RecipientProgress& p : recipients) page.Counts.DueThisWeek += dueThisWeek(p) ? 1 : 0;
  }

  // Up to one page, every recipient is shown and the query is not read, unless it names a filter
  // (the dashboard's links do): the page is the same as it always was. Beyond, or with a filter,
  // a page of those matching the filter and the search.
  std::size_t first = 0, end = recipients.size();
  auto& req = ctx.request();
  const std::string_view asked = base::TrimSpace(req.Query("status"));
  const bool dueFilter = asked == pages::kFilterOverdue || asked == pages::kFilterDueThisWeek;
  page.Paged = page.Counts.All > pages::Listing::kPageSize || asked == "green" || asked == "yellow" ||
               asked == "red" || dueFilter;
  page.DueFilters = hasDueDates || dueFilter;
  if (page.Paged) {
    page.List = pages::Listing::FromQuery("/admin/documents/" + page.Document.ID + "/status", req.Query("q"),
                                          req.Query("page"), req.Query("status"));
    if (page.List.Filter != "green" && page.List.Filter != "yellow" && page.List.Filter != "red" && !dueFilter) {
      page.List.Filter.clear();
    }
    const std::string needle = base::ToLower(page.List.Search);
    std::erase_if(recipients, [&](const store::RecipientProgress& p) {
      if (page.List.Filter == pages::kFilterOverdue) {
        if (!overdue(p)) return true;
      } else if (page.List.Filter == pages::kFilterDueThisWeek) {
        if (!dueThisWeek(p)) return true;
      } else if (!page.List.Filter.empty() && store::statusName(p.status()) != page.List.Filter) {
        return true;
      }
      if (needle.empty()) return false;
      return base::ToLower(p.User.Name).find(needle) == std::string::npos &&
             base::ToLower(p.User.Email.value_or("")).find(needle) == std::string::npos;
    });
    page.List.Total = static_cast<std::int64_t>(recipients.size());
    page.List.clampPage();
    first = std::min(recipients.size(), static_cast<std::size_t>(page.List.offset()));
    end = std::min(recipients.size(), first + static_cast<std::size_t>(pages::Listing::kPageSize));
  }

  // Links are signed for the rows shown only.
  const std::string host = requestHost(ctx);
  std::map<std::string, store::EarlierAcknowledgment> earlier;
  if (page.Document.Version > 1) {
    earlier = assignments_.earlierAcknowledgments(page.Document.ID);
    page.Versions = documents_.versions(page.Document.ID);
  }
  for (std::size_t i = first; i < end; ++i) {
    store::RecipientProgress& p = recipients[i];
    // Archived documents and recipients get no link: it would not work.
    const std::optional<base::Time> due = dueFor(p.User.ID);
    std::string link =
        archived || p.User.DeletedAt ? "" : links_.personalLink(page.Document, p.User.ID, host, due);
    // Links of recipients with a later due date live longer: the page names the earliest end.
    if (!link.empty()) {
      if (const auto expires = links_.expiryOf(link); expires && (!page.LinksExpire || *expires < *page.LinksExpire))
        page.LinksExpire = expires;
    }
    const store::RecipientStatus status = p.status();
    const bool overdue = !p.User.DeletedAt && store::isOverdue(due, p.AcknowledgedAt.has_value(), now);
    const auto before = earlier.find(p.User.ID);
    page.Rows.push_back({std::move(p.User), p.AcknowledgedAt, p.LastAccess, std::move(link), status, due, overdue,
                         before == earlier.end() ? std::nullopt
                                                 : std::optional<store::EarlierAcknowledgment>(before->second),
                         p.DocumentOpenedAt});
  }
  if (!archived) page.Runs = outbox_.runsInProgress(page.Document.ID);
  renderer_.render(ctx, 200, page);
}

}  // namespace veridy::server
