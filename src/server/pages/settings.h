#pragma once
// The settings page: SettingsPage feeds admin/settings.

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "db/models.h"

namespace veridy::server::pages {

struct SettingsPage {
  static constexpr std::string_view kTemplate = "admin/settings";
  // The stored settings by key, without the secrets, or what was typed into a refused form.
  // Only these fill the form: a value that comes from the configuration file alone is in force
  // but shows as an empty field.
  std::map<std::string, std::string> Settings;
  std::string EmailProvider = "relaybox";  // the effective one
  bool HasSMTPPassword = false;            // in force, from the file or stored
  bool HasRelayboxKey = false;
  std::vector<db::Admin> Admins;  // in display order
  std::string ChatPostMode = "per_recipient";  // the effective one
  std::string SelfID{};         // the signed-in administrator, who has no Delete of their own
  std::string AddAdminEmail{};  // typed into a refused "Add Admin"
  std::string AddAdminError{};  // and why it was refused; "" for none

  nlohmann::json data() const;
};

}  // namespace veridy::server::pages
