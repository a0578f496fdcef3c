#include "server/password_links.h"

#include <chrono>
#include <thread>

#include "base/log.h"
#include "base/password.h"
#include "base/strings.h"
#include "delivery/link_builder.h"
#include "server/pages/listing.h"
#include "server/pages/page.h"
#include "server/pages/sign_in.h"
#include "validator/validator.h"

namespace veridy::server {

namespace {

constexpr std::size_t kMinPasswordBytes = 10;
// Every answer to "Forgot password?" takes at least this long, whether a link was queued (a
// lookup and a write) or not (a lookup only), so its timing does not tell which addresses are
// administrators'.
constexpr auto kForgotAnswerTime = std::chrono::milliseconds(300);

std::string newPasswordProblem(std::string_view password, std::string_view confirmation) {
  if (password.empty() || confirmation.empty()) return "New password is required";
  if (password != confirmation) return "Passwords do not match";
  if (password.size() < kMinPasswordBytes)
    return "Password must be at least " + std::to_string(kMinPasswordBytes) + " characters";
  // bcrypt reads only the first 72 bytes: a longer password would sign in with its tail ignored.
  if (password.size() > base::kMaxPasswordBytes)
    return "Password must be at most " + std::to_string(base::kMaxPasswordBytes) + " bytes";
  return {};
}

// The links' pages carry the token in their address and form: no address of theirs goes on to
// anyone, not even in a Referer to the service's own assets.
void keepTokenToItself(http::Context& ctx) {
  ctx.response().Set("Referrer-Policy", "no-referrer");
}

std::string_view purposeName(tokens::AccountLinkPurpose p) {
  return p == tokens::AccountLinkPurpose::kInvite ? "invitation" : "reset";
}

}  // namespace

void PasswordLinksArea::registerRoutes(http::RouteGroup& admin, const http::Handler& csrfField) {
  admin.Get("/forgot-password", [this](http::Context& c) { handleForgotPasswordForm(c); });
  admin.Post("/forgot-password", csrfField,
             [this](http::Context& c) { handleForgotPasswordSubmit(c); });
  admin.Get("/set-password", [this](http::Context& c) { handleSetPasswordForm(c); });
  admin.Post("/set-password", csrfField, [this](http::Context& c) { handleSetPasswordSubmit(c); });
}

bool PasswordLinksArea::resetAvailable() const {
  return delivery_.emailConfigured() && !base::TrimSpace(config_()->BaseURL).empty();
}

void PasswordLinksArea::handleForgotPasswordForm(http::Context& ctx) {
  pages::ForgotPasswordPage page;
  page.Available = resetAvailable();
  page.Email = std::string(base::TrimSpace(ctx.request().Query("email")));
  renderer_.render(ctx, 200, page);
}

void PasswordLinksArea::handleForgotPasswordSubmit(http::Context& ctx) {
  const auto answerAt = std::chrono::steady_clock::now() + kForgotAnswerTime;
  auto& req = ctx.request();
  pages::ForgotPasswordPage page;
  page.Available = resetAvailable();
  page.Email = std::string(base::TrimSpace(req.FormValue("email")));
  if (!page.Available) return renderer_.render(ctx, 200, page);
  if (page.Email.empty() || base::CountCharacters(page.Email) > validator::kMaxTextLength ||
      !validator::ValidateEmail(page.Email).ok()) {
    page.Error = "Enter your e-mail address";
    return renderer_.render(ctx, 400, page);
  }

  const std::string& ip = req.clientAddress();
  // Administrators' addresses are stored lower-case, as sign-in compares them.
  if (const std::optional<db::Admin> admin = admins_.findByEmail(base::ToLower(page.Email))) {
    const std::string url =
        delivery::absoluteURL(config_()->BaseURL, "", delivery::kSetPasswordPath);
    if (delivery_.queueAccountMail(delivery::AccountMailKind::kPasswordReset, *admin, url)) {
      log::Info("password link requested", {{"ip", ip}});
    }
  } else {
    log::Info("password link requested", {{"reason", "unknown email"}, {"ip", ip}});
  }
  std::this_thread::sleep_until(answerAt);
  page.Sent = true;
  renderer_.render(ctx, 200, page);
}

void PasswordLinksArea::handleSetPasswordForm(http::Context& ctx) {
  keepTokenToItself(ctx);
  pages::SetPasswordPage page;
  page.CanAskAgain = resetAvailable();
  const std::string token(base::TrimSpace(ctx.request().Query("t")));
  try {
    const tokens::AccountLink link = links_.Verify(token, [this](const std::string& id) {
      std::optional<std::string> hash;
      if (auto admin = admins_.findByID(id)) hash = std::move(admin->PasswordHash);
      return hash;
    });
    const std::optional<db::Admin> admin = admins_.findByID(link.AdminID);
    if (!admin) throw tokens::ErrInvalidToken();
    page.Token = token;
    page.Email = admin->Email;
    page.Invitation = link.Purpose == tokens::AccountLinkPurpose::kInvite;
    page.Expires = pages::shortTime(base::Time(link.ExpiresAt));
  } catch (const tokens::ErrExpiredToken&) {
    page.Problem = "This link has expired.";
    return renderer_.render(ctx, 410, page);
  } catch (const tokens::TokenError&) {
    page.Problem = "This link is not valid, or it was used already.";
    return renderer_.render(ctx, 400, page);
  }
  renderer_.render(ctx, 200, page);
}

void PasswordLinksArea::handleSetPasswordSubmit(http::Context& ctx) {
  keepTokenToItself(ctx);
  auto& req = ctx.request();
  pages::SetPasswordPage page;
  page.CanAskAgain = resetAvailable();
  const std::string token(base::TrimSpace(req.FormValue("t")));
  std::optional<db::Admin> admin;
  tokens::AccountLink link;
  try {
    link = links_.Verify(token, [&](const std::string& id) {
      std::optional<std::string> hash;
      admin = admins_.findByID(id);
      if (admin) hash = admin->PasswordHash;
      return hash;
    });
  } catch (const tokens::ErrExpiredToken&) {
    page.Problem = "This link has expired.";
    return renderer_.render(ctx, 410, page);
  } catch (const tokens::TokenError&) {
    page.Problem = "This link is not valid, or it was used already.";
    return renderer_.render(ctx, 400, page);
  }

  const std::string_view password = req.FormValue("new_password");
  if (std::string problem = newPasswordProblem(password, req.FormValue("confirm_password"));
      !problem.empty()) {
    // The form again, with the link; never with what was typed.
    page.Token = token;
    page.Email = admin->Email;
    page.Invitation = link.Purpose == tokens::AccountLinkPurpose::kInvite;
    page.Expires = pages::shortTime(base::Time(link.ExpiresAt));
    page.Error = std::move(problem);
    return renderer_.render(ctx, 400, page);
  }
  std::string hash;
  try {
    hash = base::HashPassword(password);
  } catch (const std::exception&) {
    base::RethrowWrapped("hash password");
  }
  // Only while the password is still the one the link was made for: of two submissions of one
  // link, the second finds it changed.
  if (!admins_.replacePassword(admin->ID, admin->PasswordHash, hash)) {
    page.Problem = "This link is not valid, or it was used already.";
    return renderer_.render(ctx, 400, page);
  }
  // Whoever was signed in on the old password (a stolen cookie, a forgotten browser) is out.
  sessions_.endAllSessions(admin->ID);
  log::Info("password set through a link",
            {{"purpose", std::string(purposeName(link.Purpose))}, {"ip", req.clientAddress()}});
  renderer_.redirectFlash(ctx, "/admin/login?email=" + pages::queryEscape(admin->Email),
                          kFlashSuccess, "Password set. Sign in with your new password.");
}

}  // namespace veridy::server
