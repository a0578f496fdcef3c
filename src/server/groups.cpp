/*
 * Answers the admin requests about groups through the groups and users stores. The GET handlers
 * render a page. The POST handlers finish with a flash message and a redirect, so reloading the
 * page that follows does not repeat the write. Handlers with an id in their path resolve it
 * through findGroupByParam first and go no further when the group is unknown. The edit form and
 * the "matching" way of adding members both take their people from nonMembers, so the same search
 * means the same set in both.
 */
#include "server/groups.h"

#include <cstdint>
#include <set>
#include <unordered_set>

#include "base/strings.h"
#include "server/lookups.h"
#include "server/pages/groups.h"

namespace veridy::server {

namespace {

// Key under which a refused name is kept by the create handler and picked up by the list page;
// both sides must use the same one.
constexpr std::string_view kNewGroupForm = "new_group";
constexpr std::string_view kNameTaken = "Another group already has this name (names are the same in any letter case)";

// Relies on notFound() not returning, since the next statement dereferences the result.
db::Group findGroupByParam(http::Context& ctx, store::Groups& groups) {
  auto found = groups.find(idParam(ctx));
  if (!found) notFound();
  return std::move(*found);
}

// The list page the administrator came from, as its forms send it back.
std::string backToList(http::Context& ctx) {
  // The path is fixed here and the form supplies only q and page, so a form without those fields
  // leads back to the plain list.
  auto& req = ctx.request();
  const pages::Listing back =
      pages::Listing::FromQuery("/admin/groups", req.FormValue("q"), req.FormValue("page"), "");
  return back.url(back.Page);
}

}  // namespace

// The lambdas capture this, so the GroupsArea must outlive the router that holds them.
void GroupsArea::registerRoutes(http::RouteGroup& admin) {
  admin.Get("/groups", [this](http::Context& c) { handleAdminGroupsList(c); });
  admin.Post("/groups", [this](http::Context& c) { handleAdminGroupCreate(c); });
  admin.Get("/groups/:id/edit", [this](http::Context& c) { handleAdminGroupEditForm(c); });
  admin.Post("/groups/:id", [this](http::Context& c) { handleAdminGroupRename(c); });
  admin.Post("/groups/:id/delete", [this](http::Context& c) { handleAdminGroupDelete(c); });
  admin.Post("/groups/:id/members", [this](http::Context& c) { handleAdminGroupAddMembers(c); });
}

void GroupsArea::handleAdminGroupsList(http::Context& ctx) {
  auto& req = ctx.request();
  pages::GroupsPage page;
  page.List = pages::Listing::FromQuery("/admin/groups", req.Query("q"), req.Query("page"), "");
  // The offset has to be used before the total is known. When clampPage then moves the page, for
  // example after deletions shortened the list, these rows belong to the wrong offset and are
  // fetched again below.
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
    // Whether the name is free is left to create itself rather than asked beforehand, so two
    // requests with the same name cannot both pass an earlier check.
    try {
      groups_.create(name);
    } catch (const store::GroupNameTaken&) {
      problem = std::string(kNameTaken);
    }
  }
  if (problem) {
    // The redirect would lose what was typed; the list handler takes it back with takeForm.
    renderer_.keepForm(ctx, kNewGroupForm, {{"name", name}});
    return renderer_.redirectFlash(ctx, "/admin/groups", kFlashError, *problem);
  }
  renderer_.redirectFlash(ctx, "/admin/groups", kFlashSuccess, "Group created");
}

std::vector<db::User> GroupsArea::nonMembers(const std::string& groupID, std::string_view search) {
  const std::unordered_set<std::string> members = groups_.memberIDs(groupID);
  // Fetched without a limit because members are filtered out only afterwards: a limited page could
  // consist of members alone and come out empty.
  std::vector<db::User> out = users_.listActivePage(search, 0, INT64_MAX).Users;
  std::erase_if(out, [&](const db::User& u) { return members.contains(u.ID); });
  return out;
}

void GroupsArea::handleAdminGroupEditForm(http::Context& ctx) {
  pages::GroupEditPage page;
  page.Group = findGroupByParam(ctx, groups_);
  page.Search = base::TrimSpace(ctx.request().Query("q"));
  std::vector<db::User> candidates = nonMembers(page.Group.ID, page.Search);
  // Counted before the list is cut to one page, so the page can tell how many people match beyond
  // those it shows.
  page.CandidateTotal = static_cast<std::int64_t>(candidates.size());
  if (candidates.size() > static_cast<std::size_t>(pages::Listing::kPageSize)) {
    candidates.resize(static_cast<std::size_t>(pages::Listing::kPageSize));
  }
  page.Candidates = std::move(candidates);
  if (const auto found = groups_.find(page.Group.ID)) page.Members = found->Members;
  renderer_.render(ctx, 200, page);
}

void GroupsArea::handleAdminGroupAddMembers(http::Context& ctx) {
  const db::Group group = findGroupByParam(ctx, groups_);
  auto& req = ctx.request();
  const std::string search(base::TrimSpace(req.FormValue("q")));
  std::string back = "/admin/groups/" + group.ID + "/edit";
  // Returns to the same search, so more people can be added from it; the text is escaped because
  // it is user input inside a URL.
  if (!search.empty()) back += "?q=" + pages::queryEscape(search);
  std::vector<std::string> ids;
  std::int64_t stale = 0;
  if (req.FormValue("scope") == "matching") {
    // The search is run again now, so this also takes people beyond the page shown, and anyone who
    // became a match since.
    for (db::User& u : nonMembers(group.ID, search)) ids.push_back(std::move(u.ID));
  } else {
    const auto active = users_.activeIDs();
    // A set, so that an id sent twice counts once in the totals of the message.
    std::set<std::string> chosen;
    for (const auto& [name, value] : req.form().values()) {
      if (name == "user_ids") chosen.insert(value);
    }
    for (const std::string& id : chosen) {
      if (active.contains(id)) {
        ids.push_back(id);
      } else {
        ++stale;  // archived or deleted since the page was shown
      }
    }
  }
  if (ids.empty()) return renderer_.redirectFlash(ctx, back, kFlashError, "Select at least one person");
  std::int64_t added = 0;
  try {
    added = groups_.addMembers(group.ID, ids);
  } catch (const store::GroupGone&) {
    // As in findGroupByParam, this must not return, or the success message below would follow.
    notFound();
  }
  // With 5 ids of which 3 were added, 2 already belonged; one stale id besides gives "Added 3
  // people to X; 2 already belonged to it; 1 no longer active left out".
  const std::int64_t already = static_cast<std::int64_t>(ids.size()) - added;
  std::string message = "Added " + std::to_string(added) + (added == 1 ? " person" : " people") + " to " + group.Name;
  if (already > 0) message += "; " + std::to_string(already) + " already belonged to it";
  if (stale > 0) message += "; " + std::to_string(stale) + " no longer active left out";
  renderer_.redirectFlash(ctx, back, kFlashSuccess, message);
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
    // Errors return to the edit page, where the name can be corrected; success leads to the list.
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
