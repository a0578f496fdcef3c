// Sign-in, first-administrator setup, sign-out and password change.

#include "base/crypto.h"
#include "base/log.h"
#include "base/password.h"
#include "base/strings.h"
#include "http/http_error.h"
#include "server/server.h"
#include "validator/validator.h"

namespace veridy::server {

namespace {

// Signs administrators in and out, creates the first account and changes passwords. A sign-in
// submission is routed by the number of admin rows: with none, the same form becomes the setup,
// which also demands the setup code; otherwise the password is checked against the stored hash.
// Both paths end in setAdminSession and a redirect, while refusals show the login form again.
// Password changes start from the signed-in administrator and report through flash messages.
constexpr std::size_t kMinPasswordBytes = 10;

std::string minLengthMessage() {
  return "Password must be at least " + std::to_string(kMinPasswordBytes) + " characters";
}

// bcrypt reads only the first 72 bytes; a longer password would be accepted with its tail
// ignored, so it is refused outright.
const std::string kMaxLengthMessage =
    "Password must be at most " + std::to_string(base::kMaxPasswordBytes) + " bytes";

// Changes only a to z, so "ab-7" becomes "AB-7" and other bytes stay as they are. Only the typed
// setup code is folded, so the match relies on the stored code having no lower-case letters.
std::string toUpperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

// Decides whether the login form asks for a setup code. Without a code there is nothing to ask
// for, and a failed count is treated as no setup, so the form still renders. The submit handler
// does not rely on this answer and counts for itself.
bool Server::needsSetup() {
  if (app_.SetupCode().empty()) return false;
  try {
    return app_.DB().acquire()->scalar("SELECT count(*) FROM admins") == 0;
  } catch (const std::exception&) {
    return false;
  }
}

// Each refusal keeps the typed address but not the password, and works out NeedsSetup again so
// that the setup field stays visible during setup.
void Server::renderLoginError(http::Context& ctx, std::string_view email, std::string_view message) {
  render(ctx, 401, "admin/login",
         {{"Email", email}, {"Error", message}, {"NeedsSetup", needsSetup()}});
}

void Server::handleAdminLoginForm(http::Context& ctx) {
  try {
    // Called only for its exception: returning at all means that somebody is signed in.
    currentAdmin(ctx);
    ctx.response().Redirect("/admin");
    return;
  } catch (const std::exception&) {
    // Not signed in: show the form.
  }
  render(ctx, 200, "admin/login",
         {{"Email", std::string(base::TrimSpace(ctx.request().Query("email")))},
          {"NeedsSetup", needsSetup()}});
}

void Server::handleAdminLoginSubmit(http::Context& ctx) {
  auto& req = ctx.request();
  const std::string email(base::TrimSpace(base::ToLower(req.FormValue("email"))));
  const std::string password(req.FormValue("password"));
  if (email.empty() || password.empty()) {
    renderLoginError(ctx, email, "Email and password are required");
    return;
  }

  std::int64_t admins = 0;
  try {
    // Counted on every submission, so the setup path closes as soon as the first account exists.
    admins = app_.DB().acquire()->scalar("SELECT count(*) FROM admins");
  } catch (const std::exception&) {
    base::RethrowWrapped("count admins");
  }
  if (admins == 0) {
    bootstrapFirstAdmin(ctx, email, password);
    return;
  }

  std::optional<db::Admin> admin;
  try {
    // Should two rows differ only in the case of their address, the order by id makes the choice
    // repeatable. Only the four selected fields are filled; the rest of the record keeps its
    // defaults.
    admin = app_.DB().acquire()->find(
        "SELECT id, email, password_hash, force_password_reset FROM admins "
        "WHERE LOWER(email) = ? ORDER BY id LIMIT 1",
        [](const db::Row& r) {
          db::Admin a;
          a.ID = r.text(0);
          a.Email = r.text(1);
          a.PasswordHash = r.text(2);
          a.ForcePasswordReset = r.boolean(3);
          return a;
        },
        email);
  } catch (const std::exception&) {
    base::RethrowWrapped("load admin");
  }
  const std::string& ip = req.clientAddress();
  if (!admin) {
    // Spend the same bcrypt time as a wrong password, so timing does not reveal the address.
    (void)base::CheckPassword(dummyPasswordHash(), password);
    log::Info("admin login failed", {{"reason", "unknown email"}, {"ip", ip}});
    // The same text as for a wrong password below; only the log entry tells the two cases apart.
    renderLoginError(ctx, email, "Invalid credentials");
    return;
  }
  if (!base::CheckPassword(admin->PasswordHash, password)) {
    log::Info("admin login failed", {{"reason", "bad password"}, {"ip", ip}});
    renderLoginError(ctx, email, "Invalid credentials");
    return;
  }
  try {
    // Both cases get a session; a pending reset adds the flash message and, further down, leads to
    // the password page instead of the dashboard.
    if (admin->ForcePasswordReset) {
      setAdminSession(ctx, *admin, kFlashSuccess, "Please set a new password to continue.");
    } else {
      setAdminSession(ctx, *admin, "", "");
    }
  } catch (const std::exception&) {
    base::RethrowWrapped("establish session");
  }
  log::Info("admin login succeeded", {{"ip", ip}});
  ctx.response().Redirect(admin->ForcePasswordReset ? "/admin/password" : "/admin");
}

void Server::bootstrapFirstAdmin(http::Context& ctx, const std::string& email,
                                 const std::string& password) {
  const std::string& code = app_.SetupCode();
  // An empty code must be refused before the comparison, since an empty form field would equal it.
  if (code.empty()) {
    throw http::HttpError(503,
                          "Setup is not available; restart the server and check its log for a "
                          "setup code");
  }
  const std::string& ip = ctx.request().clientAddress();
  const std::string typed = toUpperAscii(base::TrimSpace(ctx.request().FormValue("setup_code")));
  // Compared before the address and password are examined, so their specific messages appear only
  // to someone who has the code. The constant-time comparison keeps the response time from hinting
  // at how much of a guess was right.
  if (!base::ConstantTimeEqual(typed, code)) {
    log::Warn("first-admin setup attempt with wrong setup code", {{"ip", ip}});
    renderLoginError(ctx, email, "Invalid setup code. The code is printed in the server log at startup.");
    return;
  }
  if (email.empty() || !validator::ValidateEmail(email).ok()) {
    renderLoginError(ctx, email, "A valid email address is required");
    return;
  }
  if (password.size() < kMinPasswordBytes) {
    renderLoginError(ctx, email, minLengthMessage());
    return;
  }
  // Checked before hashing, so a password is refused with a message instead of being stored in
  // shortened form.
  if (password.size() > base::kMaxPasswordBytes) {
    renderLoginError(ctx, email, kMaxLengthMessage);
    return;
  }
  std::string hash;
  try {
    // Hashing is slow by design, so it is done before the transaction opens and does not lengthen
    // it.
    hash = base::HashPassword(password);
  } catch (const std::exception&) {
    base::RethrowWrapped("hash password");
  }

  db::Admin admin;
  admin.Email = email;
  admin.PasswordHash = hash;
  try {
    app_.DB().transaction([&](db::Connection& c) {
      // Repeats the count made by the sign-in handler, because another setup request may have
      // created an account in the meantime. Throwing leaves the transaction without the insert.
      if (c.scalar("SELECT count(*) FROM admins") > 0) {
        throw base::Error("an admin account already exists");
      }
      // Fills in the id and timestamps of the outer record, which the lambda holds by reference;
      // setAdminSession later needs that record complete.
      db::BeforeCreate(admin, base::Now());
      c.exec(
          "INSERT INTO admins (id, created_at, updated_at, email, password_hash, "
          "force_password_reset) VALUES (?, ?, ?, ?, ?, ?)",
          admin.ID, admin.CreatedAt, admin.UpdatedAt, admin.Email, admin.PasswordHash, false);
    });
  } catch (const std::exception&) {
    // Every failure of the transaction ends here, not just an existing account, hence the cautious
    // "may".
    renderLoginError(ctx, email, "Could not create the admin account; it may already exist");
    return;
  }
  log::Info("first admin account created", {{"ip", ip}});
  try {
    setAdminSession(ctx, admin, kFlashSuccess, "Admin account created! Welcome to Veridy.");
  } catch (const std::exception&) {
    base::RethrowWrapped("establish session");
  }
  ctx.response().Redirect("/admin");
}

void Server::handleAdminLogout(http::Context& ctx) {
  clearSession(ctx);
  // The flash lives in a session of its own: the old identifier must not come back to life.
  sessions_->Get(ctx).Regenerate();
  // Must follow Regenerate: set earlier, the message would belong to the session being abandoned.
  setFlash(ctx, kFlashSuccess, "Signed out");
  ctx.response().Redirect("/admin/login");
}

void Server::handleAdminPasswordForm(http::Context& ctx) {
  render(ctx, 200, "admin/password", nlohmann::json::object());
}

void Server::handleAdminPasswordSubmit(http::Context& ctx) {
  db::Admin admin;
  try {
    // Supplies the stored hash and the reset flag that the checks below depend on.
    admin = currentAdmin(ctx);
  } catch (const std::exception&) {
    ctx.response().Redirect("/admin/login");
    return;
  }
  auto& req = ctx.request();
  const std::string current(req.FormValue("current_password"));
  const std::string next(req.FormValue("new_password"));
  const std::string confirm(req.FormValue("confirm_password"));
  // Reports through a flash and a redirect back to the form. Each "return refuse(...)" leaves the
  // handler before anything is hashed or stored.
  const auto refuse = [&](std::string_view message) {
    redirectFlash(ctx, "/admin/password", kFlashError, message);
  };
  if (next.empty() || confirm.empty()) return refuse("New password is required");
  if (next != confirm) return refuse("Passwords do not match");
  if (next.size() < kMinPasswordBytes) return refuse(minLengthMessage());
  if (next.size() > base::kMaxPasswordBytes) return refuse(kMaxLengthMessage);
  // An administrator under a forced reset is not asked for the current password. For the others an
  // empty field is refused at once, without spending a bcrypt check on it.
  if (!admin.ForcePasswordReset &&
      (current.empty() || !base::CheckPassword(admin.PasswordHash, current))) {
    return refuse("Current password is incorrect");
  }
  std::string hash;
  try {
    hash = base::HashPassword(next);
  } catch (const std::exception&) {
    base::RethrowWrapped("hash password");
  }
  try {
    // Clearing the flag together with the new hash ends a forced reset; were it left set, the next
    // sign-in would lead to the password page again.
    app_.DB().acquire()->exec(
        "UPDATE admins SET password_hash = ?, force_password_reset = ?, updated_at = ? WHERE id = ?",
        hash, false, base::Now(), admin.ID);
  } catch (const std::exception&) {
    base::RethrowWrapped("update password");
  }
  redirectFlash(ctx, "/admin", kFlashSuccess, "Password updated");
}

}  // namespace veridy::server
