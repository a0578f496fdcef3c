/*
 * Ties a request's session to an administrator through one key that sign-in writes and later
 * lookups read back. The guard loads the administrator anew for each request it handles, then
 * either redirects or stores the record as a request local and continues the chain. Sign-in and
 * sign-out renew the session identifier first, set their values next and save last.
 */
#include "server/admin_session.h"

#include "base/strings.h"

namespace veridy::server {

namespace {

constexpr std::string_view kAdminID = "admin_id";

bool onPasswordOrSignOut(std::string_view path) {
  // Drops one trailing slash, so "/admin/password/" matches too; a lone "/" is kept.
  if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return base::AsciiEqualFold(path, "/admin/password") || base::AsciiEqualFold(path, "/admin/logout");
}

}  // namespace

std::optional<db::Admin> AdminSessions::currentAdmin(http::Context& ctx) {
  const auto id = sessions_->Get(ctx).Get(kAdminID);
  if (!id || id->empty()) return std::nullopt;
  return admins_.findByID(*id);
}

void AdminSessions::setAdminSession(http::Context& ctx, const db::Admin& admin, std::string_view flashKey,
                                    std::string_view flashValue) {
  http::Session& session = sessions_->Get(ctx);
  // A session identifier known before sign-in must not be worth anything after it.
  session.Regenerate();
  session.Set(kAdminID, admin.ID);
  if (!flashKey.empty()) session.Set(flashKey, std::string(flashValue));
  session.Save();
}

void AdminSessions::clearSession(http::Context& ctx) { sessions_->Get(ctx).Destroy(); }

void AdminSessions::signOut(http::Context& ctx, std::string_view flashKey, std::string_view flashValue) {
  http::Session& session = sessions_->Get(ctx);
  session.Destroy();
  session.Regenerate();
  session.Set(flashKey, std::string(flashValue));
  session.Save();
}

void AdminSessions::endOtherSessions(http::Context& ctx, const std::string& adminID) {
  sessions_->DeleteWhere(kAdminID, adminID, sessions_->Get(ctx).id());
}

void AdminSessions::endAllSessions(const std::string& adminID) {
  // The empty last argument exempts no session, where endOtherSessions passes the request's own
  // identifier.
  sessions_->DeleteWhere(kAdminID, adminID, "");
}

void AdminSessions::requireAdmin(http::Context& ctx) {
  std::optional<db::Admin> admin = currentAdmin(ctx);
  if (!admin) {
    clearSession(ctx);
    ctx.response().Redirect("/admin/login");
    return;
  }
  if (admin->ForcePasswordReset && !onPasswordOrSignOut(ctx.request().path())) {
    ctx.response().Redirect("/admin/password");
    return;
  }
  // Must be set before Next, because the handlers that read it run inside that call.
  ctx.request().SetLocal("admin", std::move(*admin));
  ctx.Next();
}

}  // namespace veridy::server
