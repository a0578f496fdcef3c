#pragma once
// Sign-in, first-administrator setup, sign-out and password change.

#include <functional>
#include <string>
#include <string_view>

#include "http/router.h"
#include "server/admin_session.h"
#include "server/pages/sign_in.h"
#include "server/renderer.h"
#include "store/admins.h"

namespace veridy::server {

class SignInArea {
 public:
  // `setupCode` is the one-time code of this process's start; empty when an administrator
  // existed at start.
  // `canResetPassword` says whether the page offers "Forgot password?".
  SignInArea(Renderer& renderer, AdminSessions& sessions, store::Admins& admins,
             std::string setupCode, std::function<bool()> canResetPassword = {})
      : renderer_(renderer),
        sessions_(sessions),
        admins_(admins),
        setupCode_(std::move(setupCode)),
        canResetPassword_(std::move(canResetPassword)) {}

  // Registers the sign-in routes; the sign-out and password routes run behind `guard`.
  void registerRoutes(http::RouteGroup& admin, const http::Handler& guard, const http::Handler& csrfField);

  void handleAdminLoginForm(http::Context& ctx);
  void handleAdminLoginSubmit(http::Context& ctx);
  void handleAdminLogout(http::Context& ctx);
  void handleAdminPasswordForm(http::Context& ctx);
  void handleAdminPasswordSubmit(http::Context& ctx);

 private:
  bool needsSetup();
  pages::LoginPage loginPage(std::string email);
  void renderLoginError(http::Context& ctx, std::string_view email, std::string_view message);
  void bootstrapFirstAdmin(http::Context& ctx, const std::string& email, const std::string& password);

  Renderer& renderer_;
  AdminSessions& sessions_;
  store::Admins& admins_;
  const std::string setupCode_;
  const std::function<bool()> canResetPassword_;
};

// The bcrypt hash that sign-ins with an unknown address are checked against, so that they take
// as long as a wrong password.
const std::string& dummyPasswordHash();

}  // namespace veridy::server
