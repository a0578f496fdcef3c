// Who is signed in: the admin session behind the veridy_session cookie and the guard of the
// back office.

#include "base/log.h"
#include "server/server.h"

namespace veridy::server {

namespace {

constexpr std::string_view kAdminID = "admin_id";

db::Admin adminFromRow(const db::Row& r) {
  db::Admin a;
  a.ID = r.text(0);
  a.CreatedAt = r.time(1);
  a.UpdatedAt = r.time(2);
  a.Email = r.text(3);
  a.PasswordHash = r.text(4);
  a.ForcePasswordReset = r.boolean(5);
  return a;
}

}  // namespace

db::Admin Server::currentAdmin(http::Context& ctx) {
  http::Session& session = sessions_->Get(ctx);
  const auto id = session.Get(kAdminID);
  if (!id || id->empty()) throw NotAuthenticated();
  return app_.DB().acquire()->mustFirst(
      "SELECT id, created_at, updated_at, email, password_hash, force_password_reset FROM admins "
      "WHERE id = ? ORDER BY id LIMIT 1",
      adminFromRow, *id);
}

void Server::setAdminSession(http::Context& ctx, const db::Admin& admin, std::string_view flashKey,
                             std::string_view flashValue) {
  http::Session& session = sessions_->Get(ctx);
  // A session identifier known before sign-in must not be worth anything after it.
  session.Regenerate();
  session.Set(kAdminID, admin.ID);
  if (!flashKey.empty()) session.Set(flashKey, std::string(flashValue));
  session.Save();
}

void Server::clearSession(http::Context& ctx) {
  try {
    sessions_->Get(ctx).Destroy();
  } catch (const std::exception&) {
    // Nothing to undo: an unusable session is as good as a destroyed one.
  }
}

void Server::requireAdmin(http::Context& ctx) {
  db::Admin admin;
  try {
    admin = currentAdmin(ctx);
  } catch (const std::exception&) {
    clearSession(ctx);
    ctx.response().Redirect("/admin/login");
    return;
  }
  ctx.request().SetLocal("admin", std::move(admin));
  ctx.Next();
}

}  // namespace veridy::server
