#include "server/assignments.h"

#include <set>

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
  const std::string host = requestHost(ctx);
  for (store::RecipientProgress& p : assignments_.recipients(page.Document.ID)) {
    // Archived documents and recipients get no link: it would not work.
    std::string link = archived || p.User.DeletedAt ? "" : links_.personalLink(page.Document, p.User.ID, host);
    const store::RecipientStatus status = p.status();
    page.Rows.push_back({std::move(p.User), p.AcknowledgedAt, p.LastAccess, std::move(link), status});
  }
  renderer_.render(ctx, 200, page);
}

}  // namespace veridy::server
