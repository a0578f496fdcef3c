/*
 * Turns the state of the sign-in and password pages into the JSON their templates read. Flags that
 * exclude each other are settled here, and the "Error" key exists only when there is a refusal to
 * show.
 */
#include "server/pages/sign_in.h"

namespace veridy::server::pages {

nlohmann::json LoginPage::data() const {
  // NeedsSetup is always present: the page's "else" branch is the ordinary sign-in form.
  nlohmann::json out = {{"PageTitle", NeedsSetup ? "Set Up" : "Sign In"},
                        {"Email", Email},
                        {"NeedsSetup", NeedsSetup},
                        {"CanResetPassword", CanResetPassword && !NeedsSetup}};
  if (Error) out["Error"] = *Error;
  return out;
}

// Sent and AskForm are never both true, and both are false while Available is false, whatever Sent
// holds.
nlohmann::json ForgotPasswordPage::data() const {
  nlohmann::json out = {{"PageTitle", "Forgot Password"},
                        {"Available", Available},
                        {"Sent", Available && Sent},
                        {"AskForm", Available && !Sent},
                        {"Email", Email}};
  if (Error) out["Error"] = *Error;
  return out;
}

nlohmann::json SetPasswordPage::data() const {
  // The token alone decides: a Problem beside a non-empty token still gives Works.
  const bool works = !Token.empty();
  nlohmann::json out = {
      {"PageTitle", Invitation ? "Choose Your Password" : "Choose a New Password"},
      {"Works", works},
      {"Token", Token},
      {"Email", Email},
      {"Invitation", Invitation},
      {"Expires", Expires},
      {"Problem", Problem},
      {"CanAskAgain", !works && CanAskAgain}};
  if (Error) out["Error"] = *Error;
  return out;
}

nlohmann::json PasswordPage::data() const {
  return {{"PageTitle", "Change Password"}};
}

}  // namespace veridy::server::pages
