#pragma once
// The sign-in pages: LoginPage feeds admin/login (layout auth), PasswordPage feeds
// admin/password.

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

  nlohmann::json data() const;
};

// The form needs nothing beyond the layout's data.
struct PasswordPage {
  static constexpr std::string_view kTemplate = "admin/password";

  nlohmann::json data() const;
};

}  // namespace veridy::server::pages
