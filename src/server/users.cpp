#include "server/users.h"

#include "base/strings.h"
#include "server/lookups.h"
#include "server/pages/users.h"
#include "validator/validator.h"

namespace veridy::server {

namespace {

std::optional<std::string> nullIfEmpty(std::string_view trimmed) {
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The submitted user, or the refusal shown to the administrator.
struct UserForm {
  store::UserFields fields;
  std::string error;
};

UserForm userFromForm(http::Context& ctx) {
  auto& req = ctx.request();
  UserForm form;
  form.fields.Name = std::string(base::TrimSpace(req.FormValue("name")));
  if (form.fields.Name.empty()) {
    form.error = "Name is required";
    return form;
  }
  const std::string_view email = base::TrimSpace(req.FormValue("email"));
  if (!validator::ValidateEmail(email).ok()) {
    form.error = "Email address is not valid";
    return form;
  }
  form.fields.Email = nullIfEmpty(email);
  form.fields.SlackHandle = nullIfEmpty(base::TrimSpace(req.FormValue("slack_handle")));
  form.fields.RocketChatUsername = nullIfEmpty(base::TrimSpace(req.FormValue("rocketchat_username")));
  return form;
}

}  // namespace

void UsersArea::registerRoutes(http::RouteGroup& admin) {
  admin.Get("/users", [this](http::Context& c) { handleAdminUsersList(c); });
  admin.Get("/users/new", [this](http::Context& c) { handleAdminUserNewForm(c); });
  admin.Post("/users", [this](http::Context& c) { handleAdminUserCreate(c); });
  admin.Get("/users/:id/edit", [this](http::Context& c) { handleAdminUserEditForm(c); });
  admin.Post("/users/:id", [this](http::Context& c) { handleAdminUserUpdate(c); });
  admin.Post("/users/:id/archive", [this](http::Context& c) { handleAdminUserArchive(c); });
  admin.Post("/users/:id/restore", [this](http::Context& c) { handleAdminUserRestore(c); });
  admin.Post("/users/:id/purge", [this](http::Context& c) { handleAdminUserPurge(c); });
}

void UsersArea::handleAdminUsersList(http::Context& ctx) {
  std::vector<db::User> users = users_.listActive();
  const auto pending = users_.pendingCounts();
  pages::UsersPage page;
  page.Rows.reserve(users.size());
  for (db::User& u : users) {
    const auto it = pending.find(u.ID);
    page.Rows.push_back({std::move(u), it == pending.end() ? 0 : it->second});
  }
  renderer_.render(ctx, 200, page);
}

void UsersArea::handleAdminUserNewForm(http::Context& ctx) { renderer_.render(ctx, 200, pages::UserNewPage{}); }

void UsersArea::handleAdminUserCreate(http::Context& ctx) {
  const UserForm form = userFromForm(ctx);
  if (!form.error.empty()) return renderer_.redirectFlash(ctx, "/admin/users/new", kFlashError, form.error);
  users_.create(form.fields);
  renderer_.redirectFlash(ctx, "/admin/users", kFlashSuccess, "User created");
}

void UsersArea::handleAdminUserEditForm(http::Context& ctx) {
  renderer_.render(ctx, 200, pages::UserEditPage{findUserByParam(ctx, users_)});
}

void UsersArea::handleAdminUserUpdate(http::Context& ctx) {
  const db::User user = findUserByParam(ctx, users_);
  const UserForm form = userFromForm(ctx);
  if (!form.error.empty()) {
    return renderer_.redirectFlash(ctx, "/admin/users/" + user.ID + "/edit", kFlashError, form.error);
  }
  // Archived by another request since the lookup: nothing was saved, so no success to report.
  if (!users_.update(user.ID, form.fields)) notFound();
  renderer_.redirectFlash(ctx, "/admin/users", kFlashSuccess, "User updated");
}

void UsersArea::handleAdminUserArchive(http::Context& ctx) {
  const db::User user = findUserByParam(ctx, users_);
  if (!users_.archive(user.ID)) notFound();
  renderer_.redirectFlash(ctx, "/admin/users", kFlashSuccess,
                          "User archived. Their acknowledgment history is preserved under Archive.");
}

void UsersArea::handleAdminUserRestore(http::Context& ctx) {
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
  try {
    users_.purge(user.ID);
  } catch (const store::errNoLongerArchived&) {
    return renderer_.redirectFlash(ctx, "/admin/archive", kFlashError,
                                   "Purge cancelled: the user was restored or already deleted");
  }
  renderer_.redirectFlash(ctx, "/admin/archive", kFlashSuccess, "User permanently deleted");
}

}  // namespace veridy::server
