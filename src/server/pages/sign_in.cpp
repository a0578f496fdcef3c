#include "server/pages/sign_in.h"

namespace veridy::server::pages {

nlohmann::json LoginPage::data() const {
  // NeedsSetup is always present: the page's "else" branch is the ordinary sign-in form.
  nlohmann::json out = {
      {"PageTitle", NeedsSetup ? "Set Up" : "Sign In"}, {"Email", Email}, {"NeedsSetup", NeedsSetup}};
  if (Error) out["Error"] = *Error;
  return out;
}

nlohmann::json PasswordPage::data() const {
  return {{"PageTitle", "Change Password"}};
}

}  // namespace veridy::server::pages
