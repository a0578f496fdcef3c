/*
 * Serves the administrator's pages and form posts for recipients: the paged list, create and edit,
 * and archive, restore and purge, singly or in bulk. Create and update pass their form through
 * userFromForm, which yields either the data to store or one refusal. Handlers for a single user
 * look it up by the route's id first and then go by the store's own result, because another
 * request may change the user in between. Completed posts answer with a redirect and a flash
 * message, so reloading the page does not repeat them. Search, page and group travel with the
 * forms to bring the administrator back to the same list.
 */
#include "server/users.h"

#include <cstdint>
#include <set>
#include <unordered_set>

#include "base/strings.h"
#include "base/uuid.h"
#include "server/lookups.h"
#include "server/pages/users.h"
#include "server/user_form.h"

namespace veridy::server {

namespace {

// Names the kept form for both keepForm and takeForm; the two must use the same key or a refused
// form comes back empty.
constexpr std::string_view kNewUserForm = "new_user";

// The submitted user with their groups, or the refusal shown to the administrator.
struct SubmittedUser {
  // Its error also takes the refusals found after the field checks, for the address and the
  // groups, so error() alone tells whether the form may be stored.
  CheckedUser user;
  std::vector<std::string> groups;
  const std::string& error() const { return user.error; }
};

// `self` is the user being edited (empty for a new one): their own address in another letter
// case is no conflict.
SubmittedUser userFromForm(http::Context& ctx, store::Users& users, const std::string& self) {
  auto& req = ctx.request();
  SubmittedUser out;
  // The values are positional and all of one type, so they must follow the order of UserInput's
  // members; a swap would still compile.
  out.user = CheckUserInput({req.FormValue("name"), req.FormValue("email"), req.FormValue("slack_handle"),
                             req.FormValue("rocketchat_username")});
  // The checks stop at the first refusal, so the database is asked only about an address that has
  // been trimmed and validated.
  if (!out.user.error.empty()) return out;
  if (const auto& email = out.user.fields.Email) {
    if (const std::optional<db::User> owner = users.caseVariantOwner(*email, self)) {
      out.user.error = store::caseVariantRefusal(*owner);
      return out;
    }
  }
  // Checked last, and the names are taken over only when there is no problem, so a refused form
  // carries no groups.
  store::Groups::CheckedList groups = store::Groups::checkList(req.FormValue("groups"));
  if (groups.Problem) {
    out.user.error = *groups.Problem;
  } else {
    out.groups = std::move(groups.Names);
  }
  return out;
}

}  // namespace

void UsersArea::registerRoutes(http::RouteGroup& admin) {
  admin.Get("/users", [this](http::Context& c) { handleAdminUsersList(c); });
  admin.Get("/users/new", [this](http::Context& c) { handleAdminUserNewForm(c); });
  admin.Post("/users", [this](http::Context& c) { handleAdminUserCreate(c); });
  // Before "/users/:id", which would take "bulk" for an id.
  admin.Post("/users/bulk", [this](http::Context& c) { handleAdminUsersBulk(c); });
  admin.Get("/users/:id/edit", [this](http::Context& c) { handleAdminUserEditForm(c); });
  admin.Post("/users/:id", [this](http::Context& c) { handleAdminUserUpdate(c); });
  // Changes of state are reachable by POST only, so following or prefetching a link cannot trigger
  // them.
  admin.Post("/users/:id/archive", [this](http::Context& c) { handleAdminUserArchive(c); });
  admin.Post("/users/:id/restore", [this](http::Context& c) { handleAdminUserRestore(c); });
  admin.Post("/users/:id/purge", [this](http::Context& c) { handleAdminUserPurge(c); });
}

void UsersArea::handleAdminUsersList(http::Context& ctx) {
  auto& req = ctx.request();
  pages::UsersPage page;
  page.List = pages::Listing::FromQuery("/admin/users", req.Query("q"), req.Query("page"), "");
  page.AllGroups = groups_.listNames();
  // A group that no longer exists narrows nothing.
  if (const auto groupID = base::ParseUUID(base::TrimSpace(req.Query("group")))) {
    // Matched against the names already loaded for the filter, which saves a query. An unknown id
    // leaves InGroup empty and the list unfiltered.
    for (const db::Group& g : page.AllGroups) {
      if (g.ID == *groupID) page.InGroup = g;
    }
  }
  if (page.InGroup) page.List.Group = page.InGroup->ID;
  store::Users::Page found =
      users_.listActivePage(page.List.Search, page.List.Group, page.List.offset(), pages::Listing::kPageSize);
  // The total must be set before clampPage, which needs it to know the last page. For example,
  // page 9 of a list that now has 3 pages becomes page 3, and its rows are read with the new
  // offset.
  page.List.Total = found.Total;
  // A page beyond the end (users archived meanwhile, an edited address) shows the last one.
  if (page.List.clampPage()) {
    found = users_.listActivePage(page.List.Search, page.List.Group, page.List.offset(), pages::Listing::kPageSize);
    page.List.Total = found.Total;
  }
  // Once groups exist the list can be narrowed to one, however short it is.
  page.Paged = page.List.Total > pages::Listing::kPageSize || !page.List.Search.empty() || page.InGroup ||
               !page.AllGroups.empty();

  // The ids of the page are collected once so that pending counts, address twins and groups each
  // take one call for the whole page instead of one per row.
  std::vector<std::string> ids;
  ids.reserve(found.Users.size());
  for (const db::User& u : found.Users) ids.push_back(u.ID);
  const auto pending = users_.pendingCounts(ids);
  auto twins = users_.caseVariantsOf(ids);
  std::unordered_map<std::string, std::vector<std::string>> groups;
  if (!page.AllGroups.empty()) groups = groups_.namesOfUsers(ids);
  page.Rows.reserve(found.Users.size());
  // Each lookup uses u.ID and so must come before u is moved into its row. A user missing from a
  // map gets a count of zero or an empty list.
  for (db::User& u : found.Users) {
    const auto it = pending.find(u.ID);
    std::vector<std::string> names;
    if (const auto g = groups.find(u.ID); g != groups.end()) names = std::move(g->second);
    std::vector<std::string> sameAddress;
    if (const auto t = twins.find(u.ID); t != twins.end()) sameAddress = std::move(t->second);
    page.Rows.push_back({std::move(u), it == pending.end() ? 0 : it->second, std::move(names),
                         std::move(sameAddress)});
  }
  renderer_.render(ctx, 200, page);
}

void UsersArea::handleAdminUserNewForm(http::Context& ctx) {
  const nlohmann::json kept = renderer_.takeForm(ctx, kNewUserForm);
  // A missing key gives an empty field, but nlohmann's value() throws on anything that is not an
  // object, so takeForm must return an object even when no form was kept.
  const auto value = [&](const char* key) { return kept.value(key, std::string()); };
  pages::UserNewPage page;
  page.Form = {value("name"), value("email"), value("slack_handle"), value("rocketchat_username"),
               value("groups")};
  page.AllGroups = groups_.listNames();
  renderer_.render(ctx, 200, page);
}

void UsersArea::handleAdminUserCreate(http::Context& ctx) {
  const SubmittedUser form = userFromForm(ctx, users_, "");
  if (!form.error().empty()) {
    // Shown again as typed, so the administrator corrects the one field instead of retyping all.
    auto& req = ctx.request();
    nlohmann::json typed = nlohmann::json::object();
    // These keys must match the ones handleAdminUserNewForm reads; a key left out here would come
    // back as an empty field.
    for (const char* key : {"name", "email", "slack_handle", "rocketchat_username", "groups"}) {
      typed[key] = std::string(req.FormValue(key));
    }
    renderer_.keepForm(ctx, kNewUserForm, typed);
    return renderer_.redirectFlash(ctx, "/admin/users/new", kFlashError, form.error());
  }
  users_.create(form.user.fields, form.groups);
  renderer_.redirectFlash(ctx, "/admin/users", kFlashSuccess, "User created");
}

void UsersArea::handleAdminUserEditForm(http::Context& ctx) {
  pages::UserEditPage page;
  // The result is used unchecked, so for an unknown id the lookup has to leave by an exception
  // rather than return.
  page.User = findUserByParam(ctx, users_);
  page.Groups = groups_.namesOf(page.User.ID);
  page.AllGroups = groups_.listNames();
  renderer_.render(ctx, 200, page);
}

void UsersArea::handleAdminUserUpdate(http::Context& ctx) {
  const db::User user = findUserByParam(ctx, users_);
  const SubmittedUser form = userFromForm(ctx, users_, user.ID);
  // Unlike a refused new user, the typed values are not kept: the edit form is filled from the
  // stored user again.
  if (!form.error().empty()) {
    return renderer_.redirectFlash(ctx, "/admin/users/" + user.ID + "/edit", kFlashError, form.error());
  }
  // Archived by another request since the lookup: nothing was saved, so no success to report.
  if (!users_.update(user.ID, form.user.fields, form.groups)) notFound();
  renderer_.redirectFlash(ctx, "/admin/users", kFlashSuccess, "User updated");
}

void UsersArea::handleAdminUserArchive(http::Context& ctx) {
  const db::User user = findUserByParam(ctx, users_);
  // No return follows, so notFound() must itself leave the handler, or the success message would
  // be sent for a user who was not archived.
  if (!users_.archive(user.ID)) notFound();
  // The list's form names the page and search it was on, so the administrator stays there.
  auto& req = ctx.request();
  pages::Listing back =
      pages::Listing::FromQuery("/admin/users", req.FormValue("q"), req.FormValue("page"), "");
  // Only the id's form is checked here; the list ignores a group that does not exist. Likewise, if
  // this was the last row of the last page, the list falls back to the page before.
  if (const auto group = base::ParseUUID(base::TrimSpace(req.FormValue("group")))) back.Group = *group;
  renderer_.redirectFlash(ctx, back.url(back.Page), kFlashSuccess,
                          "User archived. Their acknowledgment history is preserved under Archive.");
}

void UsersArea::handleAdminUserRestore(http::Context& ctx) {
  // Looks among archived users only, so an active user cannot be restored or, in the purge below,
  // deleted without being archived first.
  const db::User user = findArchivedUserByParam(ctx, users_);
  // The state is checked again by the update: another request may have restored or purged the user.
  if (!users_.restore(user.ID)) {
    return renderer_.redirectFlash(ctx, "/admin/archive", kFlashError,
                                   "User was already restored or permanently deleted");
  }
  renderer_.redirectFlash(ctx, "/admin/archive", kFlashSuccess, "User restored");
}

void UsersArea::handleAdminUserPurge(http::Context& ctx) {
  const db::User user = findArchivedUserByParam(ctx, users_);
  // The store reports a lost race by an exception here, not by a false result as restore does. It
  // is turned into a message because the administrator's goal may already be met or overtaken by a
  // restore.
  try {
    users_.purge(user.ID);
  } catch (const store::errNoLongerArchived&) {
    return renderer_.redirectFlash(ctx, "/admin/archive", kFlashError,
                                   "Purge cancelled: the user was restored or already deleted");
  }
  renderer_.redirectFlash(ctx, "/admin/archive", kFlashSuccess, "User permanently deleted");
}

namespace {

std::string usersText(std::int64_t n) { return std::to_string(n) + (n == 1 ? " user" : " users"); }

}  // namespace

// Works in two stages: first the selection is resolved into ids, then the action runs on them.
// Each action's message counts what the store reports as changed, which may be fewer than the ids
// if users change between the two stages.
void UsersArea::handleAdminUsersBulk(http::Context& ctx) {
  auto& req = ctx.request();
  const std::string action(req.FormValue("action"));
  // Restoring acts on the archive's list; everything else on the users list, back on the page,
  // search and group it was taken on.
  const bool restoring = action == "restore";
  pages::Listing back = pages::Listing::FromQuery("/admin/users", req.FormValue("q"), req.FormValue("page"), "");
  if (const auto group = base::ParseUUID(base::TrimSpace(req.FormValue("group")))) back.Group = *group;
  const std::string backURL = restoring ? std::string("/admin/archive") : back.url(back.Page);

  std::vector<std::string> ids;
  std::int64_t stale = 0;
  // The scope applies to the users list only; a restore always goes by the submitted ids. Users
  // matched here are read as they are now, so none of them counts as stale.
  if (!restoring && req.FormValue("scope") == "matching") {
    // Every active user the list's search and group match, not only the page shown.
    for (db::User& u : users_.listActivePage(back.Search, back.Group, 0, INT64_MAX).Users) ids.push_back(std::move(u.ID));
  } else {
    // A set, so an id submitted twice is acted on once and counted once.
    std::set<std::string> chosen;
    // The form repeats user_ids for each ticked user, hence the walk over all values. A value that
    // is not a UUID is dropped without counting as stale.
    for (const auto& [name, value] : req.form().values()) {
      if (name == "user_ids" && base::ParseUUID(value)) chosen.insert(value);
    }
    // Only those still in the state the list showed them in: archived (or restored, or
    // deleted) since, they are left out and counted.
    const auto current = restoring ? std::unordered_set<std::string>() : users_.activeIDs();
    // Only one of the two sets is filled, depending on the action, and the loop below consults
    // that one.
    std::unordered_set<std::string> archived;
    if (restoring) {
      for (const db::User& u : users_.listArchived()) archived.insert(u.ID);
    }
    for (const std::string& id : chosen) {
      if (restoring ? archived.contains(id) : current.contains(id)) {
        ids.push_back(id);
      } else {
        ++stale;
      }
    }
  }
  // Three users chosen and all archived meanwhile give stale 3 and the first message; nothing
  // ticked, or a search that matches nobody, gives stale 0 and the second.
  if (ids.empty()) {
    return renderer_.redirectFlash(ctx, backURL, kFlashError,
                                   stale > 0 ? "The selected users have changed meanwhile; nothing was changed"
                                             : "Select at least one user");
  }
  // Empty when nothing was stale, so the messages below can append it unconditionally. With stale
  // 2 it reads "; 2 users were changed meanwhile and left out".
  const std::string staleNote =
      stale > 0 ? "; " + usersText(stale) + (stale == 1 ? " was" : " were") + " changed meanwhile and left out" : "";

  if (action == "archive") {
    const std::int64_t n = users_.archiveMany(ids);
    return renderer_.redirectFlash(ctx, backURL, kFlashSuccess,
                                   "Archived " + usersText(n) + staleNote +
                                       ". Their acknowledgment history is preserved under Archive.");
  }
  if (restoring) {
    const std::int64_t n = users_.restoreMany(ids);
    return renderer_.redirectFlash(ctx, backURL, kFlashSuccess, "Restored " + usersText(n) + staleNote);
  }
  if (action == "add-group" || action == "remove-group") {
    const auto groupID = base::ParseUUID(base::TrimSpace(req.FormValue("group_id")));
    // A missing, malformed or unknown group id all end in the same refusal, before any membership
    // is touched.
    const auto group = groupID ? groups_.find(*groupID) : std::nullopt;
    if (!group) return renderer_.redirectFlash(ctx, backURL, kFlashError, "Choose a group");
    // The group may be deleted between the lookup above and the change; the store then throws
    // GroupGone, answered like a group that was never found.
    try {
      if (action == "add-group") {
        const std::int64_t n = groups_.addMembers(group->ID, ids);
        // Ids the store did not add are reported as members already: with 5 ids and 3 added, the
        // message says 2 already belonged to it.
        const std::int64_t already = static_cast<std::int64_t>(ids.size()) - n;
        return renderer_.redirectFlash(
            ctx, backURL, kFlashSuccess,
            "Added " + usersText(n) + " to " + group->Name +
                (already > 0 ? "; " + std::to_string(already) + " already belonged to it" : "") + staleNote);
      }
      const std::int64_t n = groups_.removeMembers(group->ID, ids);
      return renderer_.redirectFlash(ctx, backURL, kFlashSuccess,
                                     "Removed " + usersText(n) + " from " + group->Name +
                                         "; what the group assigned them stays" + staleNote);
    } catch (const store::GroupGone&) {
      return renderer_.redirectFlash(ctx, backURL, kFlashError, "Choose a group");
    }
  }
  // Reached by an action none of the branches know, with nothing changed. An empty selection has
  // been refused earlier, so that message takes precedence.
  renderer_.redirectFlash(ctx, backURL, kFlashError, "Choose an action");
}

}  // namespace veridy::server
