// Recipients: list, create, edit, archive, restore, purge.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "http/http_error.h"
#include "server/server.h"
#include "server/views.h"
#include "validator/validator.h"

namespace veridy::server {

namespace {

// The optional columns of a user, each absent (stored as null) when its trimmed text is empty.
struct UserFields {
  // Has passed ValidateEmail by the time it is set; the two chat names are only trimmed.
  std::optional<std::string> email;
  std::optional<std::string> slackHandle;
  std::optional<std::string> rocketChatUsername;
};

// After a refusal the optional fields are left unset, so callers test error before using anything
// else.
struct UserForm {
  std::string name;
  UserFields fields;
  // The refusal shown to the administrator; empty when the form is acceptable.
  std::string error;
};

// Expects text that is already trimmed: a string of blanks would be kept as a value.
std::optional<std::string> nullIfEmpty(std::string_view trimmed) {
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Create and update share this function and so apply the same rules. It stops at the first
// refusal, the name before the email, and only then fills the optional fields.
UserForm userFromForm(http::Context& ctx) {
  auto& req = ctx.request();
  UserForm form;
  form.name = std::string(base::TrimSpace(req.FormValue("name")));
  if (form.name.empty()) {
    form.error = "Name is required";
    return form;
  }
  const std::string_view email = base::TrimSpace(req.FormValue("email"));
  // Runs before nullIfEmpty, so ValidateEmail also sees the empty text of a blank field and
  // decides about it.
  if (!validator::ValidateEmail(email).ok()) {
    form.error = "Email address is not valid";
    return form;
  }
  form.fields.email = nullIfEmpty(email);
  form.fields.slackHandle = nullIfEmpty(base::TrimSpace(req.FormValue("slack_handle")));
  form.fields.rocketChatUsername = nullIfEmpty(base::TrimSpace(req.FormValue("rocketchat_username")));
  return form;
}

// Outstanding acknowledgments per user: assignments to active documents without an
// acknowledgment by that user.
constexpr std::string_view kPendingPerUserSQL =
    "SELECT a.user_id, "
    "SUM(CASE WHEN ack.id IS NULL THEN 1 ELSE 0 END) AS pending "
    "FROM assignments a "
    "JOIN documents d ON d.id = a.document_id AND d.deleted_at IS NULL "
    "LEFT JOIN acknowledgments ack "
    "ON ack.user_id = a.user_id AND ack.document_id = a.document_id "
    "GROUP BY a.user_id";

constexpr std::string_view kAbsent = "\u2014";  // em dash

// The dash is for display only; the edit form gets the user view without it.
std::string orDash(const std::optional<std::string>& value) {
  return value ? *value : std::string(kAbsent);
}

// One line of the users list: the user, the outstanding count, and what the line shows for
// them. The templates cannot branch on a number or an absent value inside a list, so the row
// style, the badge and the dashes for absent contacts are decided here.
nlohmann::json adminUserRow(const db::User& user, std::int64_t pending) {
  // Only a count of exactly 0 gets the ok style: 0 gives user-row-ok and badge-success, 3 gives
  // user-row-pending and badge-warning.
  return {{"User", userView(user)},
          {"Pending", pending},
          {"RowClass", pending == 0 ? "user-row-ok" : "user-row-pending"},
          {"BadgeClass", pending == 0 ? "badge-success" : "badge-warning"},
          {"EmailShown", orDash(user.Email)},
          {"SlackShown", orDash(user.SlackHandle)},
          {"RocketChatShown", orDash(user.RocketChatUsername)}};
}

}  // namespace

// As with the documents, the lambdas hold a bare this, so the routes must not outlive the server.
void Server::registerUserRoutes(http::RouteGroup& admin) {
  admin.Get("/users", [this](http::Context& c) { handleAdminUsersList(c); });
  admin.Get("/users/new", [this](http::Context& c) { handleAdminUserNewForm(c); });
  admin.Post("/users", [this](http::Context& c) { handleAdminUserCreate(c); });
  admin.Get("/users/:id/edit", [this](http::Context& c) { handleAdminUserEditForm(c); });
  admin.Post("/users/:id", [this](http::Context& c) { handleAdminUserUpdate(c); });
  admin.Post("/users/:id/archive", [this](http::Context& c) { handleAdminUserArchive(c); });
  admin.Post("/users/:id/restore", [this](http::Context& c) { handleAdminUserRestore(c); });
  admin.Post("/users/:id/purge", [this](http::Context& c) { handleAdminUserPurge(c); });
}

// Two queries are joined in memory: the active users in name order, then the outstanding counts
// keyed by user ID. The rows are built from the first list, so its order holds and counts that
// belong to archived users are never shown.
void Server::handleAdminUsersList(http::Context& ctx) {
  std::vector<db::User> users;
  try {
    app_.DB().acquire()->each(
        std::string("SELECT ") + kUserColumns +
            " FROM users WHERE deleted_at IS NULL ORDER BY name asc",
        [&](const db::Row& r) { users.push_back(userFromRow(r)); });
  } catch (const std::exception&) {
    base::RethrowWrapped("load users");
  }

  std::unordered_map<std::string, std::int64_t> pending;
  try {
    app_.DB().acquire()->each(kPendingPerUserSQL, [&](const db::Row& r) {
      // The query groups by user, so each ID arrives once and plain assignment is enough.
      pending[r.text(0)] = r.int64(1);
    });
  } catch (const std::exception&) {
    base::RethrowWrapped("load pending acknowledgments");
  }

  nlohmann::json rows = nlohmann::json::array();
  for (const db::User& u : users) {
    const auto it = pending.find(u.ID);
    // A user without an assignment to an active document has no entry and counts as 0. One with
    // three such assignments and a single acknowledged document has 2.
    rows.push_back(adminUserRow(u, it == pending.end() ? 0 : it->second));
  }
  // Read before the rows are moved into the model.
  const bool hasRows = !rows.empty();
  render(ctx, 200, "admin/users/index", {{"Rows", std::move(rows)}, {"HasRows", hasRows}});
}

void Server::handleAdminUserNewForm(http::Context& ctx) {
  render(ctx, 200, "admin/users/new", nlohmann::json::object());
}

void Server::handleAdminUserCreate(http::Context& ctx) {
  const UserForm form = userFromForm(ctx);
  if (!form.error.empty()) {
    // The redirect carries only the message; no user has been built or stored yet.
    redirectFlash(ctx, "/admin/users/new", kFlashError, form.error);
    return;
  }
  db::User user;
  user.Name = form.name;
  user.Email = form.fields.email;
  user.SlackHandle = form.fields.slackHandle;
  user.RocketChatUsername = form.fields.rocketChatUsername;
  try {
    // Fills in the ID and the two times that the insert binds, so it has to come first. It sits
    // inside the try block so that its failure is reported as "create user" too.
    db::BeforeCreate(user, base::Now());
    app_.DB().acquire()->exec(
        "INSERT INTO users (id, created_at, updated_at, name, email, slack_handle, "
        "rocket_chat_username) VALUES (?, ?, ?, ?, ?, ?, ?)",
        user.ID, user.CreatedAt, user.UpdatedAt, user.Name, user.Email, user.SlackHandle,
        user.RocketChatUsername);
  } catch (const std::exception&) {
    base::RethrowWrapped("create user");
  }
  redirectFlash(ctx, "/admin/users", kFlashSuccess, "User created");
}

void Server::handleAdminUserEditForm(http::Context& ctx) {
  const db::User user = findUserByParam(ctx);
  render(ctx, 200, "admin/users/edit", {{"User", userView(user)}});
}

void Server::handleAdminUserUpdate(http::Context& ctx) {
  // The lookup comes before the form is read, so its outcome takes precedence over a form refusal.
  // The stored ID it returns is used for the redirect and the UPDATE.
  const db::User user = findUserByParam(ctx);
  const UserForm form = userFromForm(ctx);
  if (!form.error.empty()) {
    redirectFlash(ctx, "/admin/users/" + user.ID + "/edit", kFlashError, form.error);
    return;
  }
  std::int64_t changed = 0;
  try {
    // All four columns are written on every save, so a contact field left blank clears the stored
    // value to null.
    changed = app_.DB().acquire()->exec(
        "UPDATE users SET name = ?, email = ?, slack_handle = ?, rocket_chat_username = ?, "
        "updated_at = ? WHERE id = ? AND deleted_at IS NULL",
        form.name, form.fields.email, form.fields.slackHandle, form.fields.rocketChatUsername,
        base::Now(), user.ID);
  } catch (const std::exception&) {
    base::RethrowWrapped("update user");
  }
  // Archived by another request since the lookup: nothing was saved, so no success to report.
  if (changed == 0) throw http::HttpError(404, "Not Found");
  redirectFlash(ctx, "/admin/users", kFlashSuccess, "User updated");
}

// Only deleted_at is set; assignments and acknowledgments are left alone, so a restored user has
// them again.
void Server::handleAdminUserArchive(http::Context& ctx) {
  const db::User user = findUserByParam(ctx);
  std::int64_t changed = 0;
  try {
    changed = app_.DB().acquire()->exec(
        "UPDATE users SET deleted_at = ? WHERE id = ? AND deleted_at IS NULL", base::Now(), user.ID);
  } catch (const std::exception&) {
    base::RethrowWrapped("archive user");
  }
  // When two requests archive the same user at once, the second finds deleted_at already set,
  // changes no row and ends here instead of reporting success.
  if (changed == 0) throw http::HttpError(404, "Not Found");
  redirectFlash(ctx, "/admin/users", kFlashSuccess,
                "User archived. Their acknowledgment history is preserved under Archive.");
}

void Server::handleAdminUserRestore(http::Context& ctx) {
  const db::User user = findArchivedUserByParam(ctx);
  std::int64_t changed = 0;
  try {
    // The state is checked again here: another request may have restored or purged the user.
    changed = app_.DB().acquire()->exec(
        "UPDATE users SET deleted_at = NULL, updated_at = ? WHERE id = ? AND deleted_at IS NOT NULL",
        base::Now(), user.ID);
  } catch (const std::exception&) {
    base::RethrowWrapped("restore user");
  }
  // No row matched, so the user left the archive after the lookup above; the flash reports that
  // instead of a success.
  if (changed == 0) {
    redirectFlash(ctx, "/admin/archive", kFlashError, "User was already restored or permanently deleted");
    return;
  }
  redirectFlash(ctx, "/admin/archive", kFlashSuccess, "User restored");
}

// Everything runs in one transaction, so a purge removes the user with all rows in these four
// tables or nothing at all.
void Server::handleAdminUserPurge(http::Context& ctx) {
  const db::User user = findArchivedUserByParam(ctx);
  try {
    app_.DB().transaction([&](db::Connection& c) {
      // The rows that name the user go before the user's own row, so that no step leaves them
      // pointing at a missing user.
      c.exec("DELETE FROM assignments WHERE user_id = ?", user.ID);
      c.exec("DELETE FROM access_logs WHERE user_id = ?", user.ID);
      c.exec("DELETE FROM acknowledgments WHERE user_id = ?", user.ID);
      c.exec("DELETE FROM notification_logs WHERE user_id = ?", user.ID);
      // Checks the archived state once more at the moment of deletion. If the user was restored
      // meanwhile the count is 0, and the throw abandons the transaction together with the four
      // deletes above.
      if (c.exec("DELETE FROM users WHERE id = ? AND deleted_at IS NOT NULL", user.ID) == 0) {
        throw errNoLongerArchived();
      }
    });
  } catch (const errNoLongerArchived&) {
    // A cancelled purge is an ordinary outcome and gets a flash. Its handler stands before the
    // general one, which could otherwise take it for a database failure.
    redirectFlash(ctx, "/admin/archive", kFlashError,
                  "Purge cancelled: the user was restored or already deleted");
    return;
  } catch (const std::exception&) {
    base::RethrowWrapped("purge user");
  }
  redirectFlash(ctx, "/admin/archive", kFlashSuccess, "User permanently deleted");
}

}  // namespace veridy::server
