#include "server/groups.h"

#include "base/strings.h"
#include "server/lookups.h"
#include "server/pages/groups.h"

namespace veridy::server {

namespace {

constexpr std::string_view kNewGroupForm = "new_group";
constexpr std::string_view kNameTaken = "Another group already has this name (names are the same in any letter case)";

db::Group findGroupByParam(http::Context& ctx, store::Groups& groups) {
  auto found = groups.find(idParam(ctx));
  if (!found) notFound();
  return std::move(*found);
}

// The list page the administrator came from, as its forms send it back.
std::string backToList(http::Context& ctx) {
  auto& req = ctx.request();
  const pages::Listing back =
      pages::Listing::FromQuery("/admin/groups", req.FormValue("q"), req.FormValue("page"), "");
  return back.url(back.Page);
}

}  // namespace

void GroupsArea::registerRoutes(http::RouteGroup& admin) {
  admin.Get("/groups", [this](http::Context& c) { handleAdminGroupsList(c); });
  admin.Post("/groups", [this](http::Context& c) { handleAdminGroupCreate(c); });
  admin.Get("/groups/:id/edit", [this](http::Context& c) { handleAdminGroupEditForm(c); });
  admin.Post("/groups/:id", [this](http::Context& c) { handleAdminGroupRename(c); });
  admin.Post("/groups/:id/delete", [this](http::Context& c) { handleAdminGroupDelete(c); });
}

void GroupsArea::handleAdminGroupsList(http::Context& ctx) {
  auto& req = ctx.request();
  pages::GroupsPage page;
  page.List = pages::Listing::FromQuery("/admin/groups", req.Query("q"), req.Query("page"), "");
  store::Groups::Page found = groups_.listPage(page.List.Search, page.List.offset(), pages::Listing::kPageSize);
  page.List.Total = found.Total;
  if (page.List.clampPage()) {
    found = groups_.listPage(page.List.Search, page.List.offset(), pages::Listing::kPageSize);
    page.List.Total = found.Total;
  }
  page.Rows = std::move(found.Groups);
  page.Typed = renderer_.takeForm(ctx, kNewGroupForm).value("name", std::string());
  renderer_.render(ctx, 200, page);
}

void GroupsArea::handleAdminGroupCreate(http::Context& ctx) {
  const std::string name(base::TrimSpace(ctx.request().FormValue("name")));
  std::optional<std::string> problem = store::Groups::nameProblem(name);
  if (!problem) {
    try {
      groups_.create(name);
    } catch (const store::GroupNameTaken&) {
      problem = std::string(kNameTaken);
    }
  }
  if (problem) {
    renderer_.keepForm(ctx, kNewGroupForm, {{"name", name}});
    return renderer_.redirectFlash(ctx, "/admin/groups", kFlashError, *problem);
  }
  renderer_.redirectFlash(ctx, "/admin/groups", kFlashSuccess, "Group created");
}

void GroupsArea::handleAdminGroupEditForm(http::Context& ctx) {
  renderer_.render(ctx, 200, pages::GroupEditPage{findGroupByParam(ctx, groups_)});
}

void GroupsArea::handleAdminGroupRename(http::Context& ctx) {
  const db::Group group = findGroupByParam(ctx, groups_);
  const std::string editPath = "/admin/groups/" + group.ID + "/edit";
  const std::string name(base::TrimSpace(ctx.request().FormValue("name")));
  if (const auto problem = store::Groups::nameProblem(name)) {
    return renderer_.redirectFlash(ctx, editPath, kFlashError, *problem);
  }
  try {
    // Deleted by another request since the lookup.
    if (!groups_.rename(group.ID, name)) notFound();
  } catch (const store::GroupNameTaken&) {
    return renderer_.redirectFlash(ctx, editPath, kFlashError, kNameTaken);
  }
  renderer_.redirectFlash(ctx, "/admin/groups", kFlashSuccess, "Group renamed");
}

void GroupsArea::handleAdminGroupDelete(http::Context& ctx) {
  const db::Group group = findGroupByParam(ctx, groups_);
  groups_.remove(group.ID);
  renderer_.redirectFlash(ctx, backToList(ctx), kFlashSuccess,
                          "Group deleted. Assignments it made and acknowledgments are kept.");
}

}  // namespace veridy::server
