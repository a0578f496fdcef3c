#pragma once
// The sign-in pages: LoginPage feeds admin/login (layout auth), PasswordPage feeds
// admin/password, and the password links' pages ForgotPasswordPage and SetPasswordPage feed
// auth/forgot_password and auth/set_password (layout auth).

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace veridy::server::pages {

struct LoginPage {
  static constexpr std::string_view kTemplate = "admin/login";
  std::string Email;                 // prefilled: lower-cased and trimmed after a failed attempt
  std::optional<std::string> Error;  // why the last attempt was refused
  bool NeedsSetup = false;           // the first administrator is being created
  bool CanResetPassword = false;     // "Forgot password?" can send a link

  nlohmann::json data() const;
};

// The form needs nothing beyond the layout's data.
struct PasswordPage {
  static constexpr std::string_view kTemplate = "admin/password";

  nlohmann::json data() const;
};

// "Forgot password?": the address form, the answer once a request was taken (the same whether or
// not the address is an administrator's), or why links cannot be sent here.
struct ForgotPasswordPage {
  static constexpr std::string_view kTemplate = "auth/forgot_password";
  bool Available = false;  // e-mail and the base URL are configured
  bool Sent = false;
  std::string Email;                 // as typed, trimmed
  std::optional<std::string> Error;  // why the form was refused

  nlohmann::json data() const;
};

// The page a password link opens: the form for the new password, or why the link does not work.
struct SetPasswordPage {
  static constexpr std::string_view kTemplate = "auth/set_password";
  std::string Token;                 // empty: the link does not work, Problem says why
  std::string Email;                 // the account the link is for
  bool Invitation = false;           // an invitation rather than a reset
  std::string Expires;               // when the link stops working, as the back office writes times
  std::optional<std::string> Error;  // why the submitted password was refused
  std::string Problem;
  bool CanAskAgain = false;  // "Forgot password?" can send a new link

  nlohmann::json data() const;
};

}  // namespace veridy::server::pages
