#include "server/admin_session.h"

namespace veridy::server {

namespace {

constexpr std::string_view kAdminID = "admin_id";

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

void AdminSessions::requireAdmin(http::Context& ctx) {
  std::optional<db::Admin> admin = currentAdmin(ctx);
  if (!admin) {
    clearSession(ctx);
    ctx.response().Redirect("/admin/login");
    return;
  }
  ctx.request().SetLocal("admin", std::move(*admin));
  ctx.Next();
}

}  // namespace veridy::server
