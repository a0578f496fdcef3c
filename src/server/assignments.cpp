#include "server/assignments.h"

#include <algorithm>
#include <set>
#include <vector>

#include "base/strings.h"
#include "server/lookups.h"
#include "server/pages/assignments.h"

namespace veridy::server {

void AssignmentsArea::registerRoutes(http::RouteGroup& admin) {
  admin.Get("/documents/:id/assign", [this](http::Context& c) { handleAdminDocumentAssignForm(c); });
  admin.Post("/documents/:id/assign", [this](http::Context& c) { handleAdminDocumentAssignSubmit(c); });
  admin.Get("/documents/:id/status", [this](http::Context& c) { handleAdminDocumentStatus(c); });
}

void AssignmentsArea::handleAdminDocumentAssignForm(http::Context& ctx) {
  pages::DocumentAssignPage page;
  page.Document = findDocumentByParam(ctx, documents_);
  for (store::RecipientProgress& p : assignments_.candidates(page.Document.ID)) {
    page.Users.push_back({std::move(p.User), p.Assigned, p.AcknowledgedAt, p.LastAccess});
  }
  renderer_.render(ctx, 200, page);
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
  assignments_.replaceActive(doc.ID, selected);
  renderer_.redirectFlash(ctx, "/admin/documents/" + doc.ID + "/status", kFlashSuccess, "Assignments updated");
}

void AssignmentsArea::handleAdminDocumentStatus(http::Context& ctx) {
  pages::DocumentStatusPage page;
  page.Document = findAnyDocumentByParam(ctx, documents_);
  const bool archived = page.Document.DeletedAt.has_value();
  std::vector<store::RecipientProgress> recipients = assignments_.recipients(page.Document.ID);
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
  }

  // Up to one page, every recipient is shown and the query is not read: the page is the same as
  // it always was. Beyond, a page of those matching the colour and the search.
  std::size_t first = 0, end = recipients.size();
  page.Paged = page.Counts.All > pages::Listing::kPageSize;
  if (page.Paged) {
    auto& req = ctx.request();
    page.List = pages::Listing::FromQuery("/admin/documents/" + page.Document.ID + "/status", req.Query("q"),
                                          req.Query("page"), req.Query("status"));
    if (page.List.Filter != "green" && page.List.Filter != "yellow" && page.List.Filter != "red") {
      page.List.Filter.clear();
    }
    const std::string needle = base::ToLower(page.List.Search);
    std::erase_if(recipients, [&](const store::RecipientProgress& p) {
      if (!page.List.Filter.empty() && store::statusName(p.status()) != page.List.Filter) return true;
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
  for (std::size_t i = first; i < end; ++i) {
    store::RecipientProgress& p = recipients[i];
    // Archived documents and recipients get no link: it would not work.
    std::string link = archived || p.User.DeletedAt ? "" : links_.personalLink(page.Document, p.User.ID, host);
    if (!page.LinksExpire && !link.empty()) page.LinksExpire = links_.expiryOf(link);
    const store::RecipientStatus status = p.status();
    page.Rows.push_back({std::move(p.User), p.AcknowledgedAt, p.LastAccess, std::move(link), status});
  }
  renderer_.render(ctx, 200, page);
}

}  // namespace veridy::server
