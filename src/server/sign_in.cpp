/*
 * Signs administrators in and out, creates the first account and changes passwords. A login post
 * is treated as setup while the admins store counts zero accounts; otherwise the address is looked
 * up, the password is checked against its bcrypt hash and a session is opened. Refusals on the
 * login page are rendered in place, while the password form answers them with a flash message and
 * a redirect. The sessions object holds the signed-in state; this class itself keeps only the
 * setup code and its collaborators.
 */
#include "server/sign_in.h"

#include "base/crypto.h"
#include "base/log.h"
#include "base/password.h"
#include "base/strings.h"
#include "http/http_error.h"
#include "server/pages/sign_in.h"
#include "validator/validator.h"

namespace veridy::server {

namespace {

constexpr std::size_t kMinPasswordBytes = 10;

std::string minLengthMessage() {
  return "Password must be at least " + std::to_string(kMinPasswordBytes) + " characters";
}

// bcrypt reads only the first 72 bytes; a longer password would be accepted with its tail
// ignored, so it is refused outright.
std::string maxLengthMessage() {
  return "Password must be at most " + std::to_string(base::kMaxPasswordBytes) + " bytes";
}

// Changes only the bytes a to z, whatever the locale, so "ab3-x" becomes "AB3-X"; digits,
// punctuation and the bytes of multi-byte UTF-8 characters pass through unchanged.
std::string toUpperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

// Hashed once, on the first call, and kept until the process ends. Initialisation of a
// function-local static is thread-safe, so concurrent first callers share one hash.
const std::string& dummyPasswordHash() {
  static const std::string kHash = base::HashPassword("veridy-timing-equaliser");
  return kHash;
}

// The login routes take no guard because a visitor has no session yet. The three form posts are
// registered with the csrfField handler, so a new post route here needs it too.
void SignInArea::registerRoutes(http::RouteGroup& admin, const http::Handler& guard, const http::Handler& csrfField) {
  admin.Get("/login", [this](http::Context& c) { handleAdminLoginForm(c); });
  admin.Post("/login", csrfField, [this](http::Context& c) { handleAdminLoginSubmit(c); });
  admin.Post("/logout", guard, csrfField, [this](http::Context& c) { handleAdminLogout(c); });
  admin.Get("/password", guard, [this](http::Context& c) { handleAdminPasswordForm(c); });
  admin.Post("/password", guard, csrfField, [this](http::Context& c) { handleAdminPasswordSubmit(c); });
}

// Testing the code first spares the count query when there is none. The code itself is never
// cleared: the answer turns false because the first account makes the count non-zero.
bool SignInArea::needsSetup() { return !setupCode_.empty() && admins_.count() == 0; }

pages::LoginPage SignInArea::loginPage(std::string email) {
  pages::LoginPage page;
  page.Email = std::move(email);
  page.NeedsSetup = needsSetup();
  // The callback is optional, and calling an empty std::function throws, so its presence is tested
  // before the call.
  page.CanResetPassword = canResetPassword_ && canResetPassword_();
  return page;
}

// Rebuilds the whole page, setup state included, and fills in the address again; the password is
// not handed back. Setup refusals come through here as well, so they also carry status 401.
void SignInArea::renderLoginError(http::Context& ctx, std::string_view email,
                                  std::string_view message) {
  pages::LoginPage page = loginPage(std::string(email));
  page.Error = std::string(message);
  renderer_.render(ctx, 401, page);
}

void SignInArea::handleAdminLoginForm(http::Context& ctx) {
  if (sessions_.currentAdmin(ctx)) {
    ctx.response().Redirect("/admin");
    return;
  }
  renderer_.render(ctx, 200, loginPage(std::string(base::TrimSpace(ctx.request().Query("email")))));
}

void SignInArea::handleAdminLoginSubmit(http::Context& ctx) {
  auto& req = ctx.request();
  const std::string email(base::TrimSpace(base::ToLower(req.FormValue("email"))));
  const std::string password(req.FormValue("password"));
  if (email.empty() || password.empty()) {
    renderLoginError(ctx, email, "Email and password are required");
    return;
  }
  // Has to come before the lookup: with no accounts every address would be unknown, and setup
  // could never be reached.
  if (admins_.count() == 0) {
    bootstrapFirstAdmin(ctx, email, password);
    return;
  }

  const std::optional<db::Admin> admin = admins_.findByEmail(email);
  const std::string& ip = req.clientAddress();
  if (!admin) {
    // Spend the same bcrypt time as a wrong password, so timing does not reveal the address.
    (void)base::CheckPassword(dummyPasswordHash(), password);
    // The log tells an unknown address from a bad password; the page gives the same message for
    // both.
    log::Info("admin login failed", {{"reason", "unknown email"}, {"ip", ip}});
    renderLoginError(ctx, email, "Invalid credentials");
    return;
  }
  if (!base::CheckPassword(admin->PasswordHash, password)) {
    log::Info("admin login failed", {{"reason", "bad password"}, {"ip", ip}});
    renderLoginError(ctx, email, "Invalid credentials");
    return;
  }
  if (admin->ForcePasswordReset) {
    // The session is opened even though a new password is due, since the password page needs a
    // signed-in admin.
    sessions_.setAdminSession(ctx, *admin, kFlashSuccess, "Please set a new password to continue.");
  } else {
    sessions_.setAdminSession(ctx, *admin);
  }
  log::Info("admin login succeeded", {{"ip", ip}});
  ctx.response().Redirect(admin->ForcePasswordReset ? "/admin/password" : "/admin");
}

void SignInArea::bootstrapFirstAdmin(http::Context& ctx, const std::string& email, const std::string& password) {
  // Must precede the comparison below, where a blank setup field would equal an empty code.
  if (setupCode_.empty()) {
    throw http::HttpError(503,
                          "Setup is not available; restart the server and check its log for a "
                          "setup code");
  }
  const std::string& ip = ctx.request().clientAddress();
  // Upper-casing lets the code be typed in lower case. It works only while setupCode_ itself
  // contains no lower-case letters, because that side is compared as it stands.
  const std::string typed = toUpperAscii(base::TrimSpace(ctx.request().FormValue("setup_code")));
  if (!base::ConstantTimeEqual(typed, setupCode_)) {
    log::Warn("first-admin setup attempt with wrong setup code", {{"ip", ip}});
    renderLoginError(ctx, email, "Invalid setup code. The code is printed in the server log at startup.");
    return;
  }
  if (email.empty() || base::CountCharacters(email) > validator::kMaxTextLength ||
      !validator::ValidateEmail(email).ok()) {
    renderLoginError(ctx, email, "A valid email address is required");
    return;
  }
  if (password.size() < kMinPasswordBytes) {
    renderLoginError(ctx, email, minLengthMessage());
    return;
  }
  if (password.size() > base::kMaxPasswordBytes) {
    renderLoginError(ctx, email, maxLengthMessage());
    return;
  }

  db::Admin admin;
  admin.Email = email;
  admin.PasswordHash = base::HashPassword(password);
  // The zero count was read earlier in the request, so another setup post may have created an
  // account meanwhile. A false result therefore ends in a refusal, with no session opened.
  if (!admins_.createFirst(admin)) {
    renderLoginError(ctx, email, "Could not create the admin account; it may already exist");
    return;
  }
  log::Info("first admin account created", {{"ip", ip}});
  sessions_.setAdminSession(ctx, admin, kFlashSuccess, "Admin account created! Welcome to Veridy.");
  ctx.response().Redirect("/admin");
}

void SignInArea::handleAdminLogout(http::Context& ctx) {
  sessions_.signOut(ctx, kFlashSuccess, "Signed out");
  ctx.response().Redirect("/admin/login");
}

void SignInArea::handleAdminPasswordForm(http::Context& ctx) {
  renderer_.render(ctx, 200, pages::PasswordPage{});
}

void SignInArea::handleAdminPasswordSubmit(http::Context& ctx) {
  const auto* signedIn = ctx.request().LocalAs<db::Admin>("admin");
  if (signedIn == nullptr) {
    ctx.response().Redirect("/admin/login");
    return;
  }
  const db::Admin& admin = *signedIn;
  auto& req = ctx.request();
  const std::string current(req.FormValue("current_password"));
  const std::string next(req.FormValue("new_password"));
  const std::string confirm(req.FormValue("confirm_password"));
  const auto refuse = [&](std::string_view message) {
    renderer_.redirectFlash(ctx, "/admin/password", kFlashError, message);
  };
  // The cheap checks run first, so a mismatch or a nine-byte password is refused before any bcrypt
  // work.
  if (next.empty() || confirm.empty()) return refuse("New password is required");
  if (next != confirm) return refuse("Passwords do not match");
  if (next.size() < kMinPasswordBytes) return refuse(minLengthMessage());
  if (next.size() > base::kMaxPasswordBytes) return refuse(maxLengthMessage());
  // An admin who must reset is not asked for the current password. For the others an empty field
  // is refused without running bcrypt.
  if (!admin.ForcePasswordReset && (current.empty() || !base::CheckPassword(admin.PasswordHash, current))) {
    return refuse("Current password is incorrect");
  }
  admins_.setPassword(admin.ID, base::HashPassword(next), false);
  // Whoever else held a session on the old password (a stolen cookie, a forgotten browser)
  // loses it now.
  sessions_.endOtherSessions(ctx, admin.ID);
  renderer_.redirectFlash(ctx, "/admin", kFlashSuccess, "Password updated");
}

}  // namespace veridy::server
