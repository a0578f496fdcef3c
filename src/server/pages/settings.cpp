#include "server/pages/settings.h"

#include "base/timefmt.h"
#include "config/config.h"

namespace veridy::server::pages {

namespace {

// The settings the form shows. Only these reach the template, so a secret can never be shown
// even if it were handed in.
constexpr std::string_view kShownKeys[] = {"base_url",
                                           "allow_public_directory",
                                           "organisation_name",
                                           "sender_name",
                                           "contact_address",
                                           "time_zone",
                                           "relaybox_base_url",
                                           "relaybox_from_address",
                                           "smtp_host",
                                           "smtp_port",
                                           "smtp_username",
                                           "smtp_from_address",
                                           "smtp_use_tls",
                                           "slack_webhook_url",
                                           "rocketchat_webhook_url",
                                           "tls_ca_file",
                                           "daily_report_enabled",
                                           "daily_report_time"};

}  // namespace

nlohmann::json SettingsPage::data() const {
  // Shown as stored; a box is ticked by the stored text "true" only, which the template tests
  // as <key>_is_true.
  nlohmann::json settings = nlohmann::json::object();
  for (const std::string_view key : kShownKeys) {
    const auto it = Settings.find(std::string(key));
    settings[std::string(key)] = it == Settings.end() ? std::string() : it->second;
  }
  nlohmann::json admins = nlohmann::json::array();
  for (const db::Admin& a : Admins) {
    admins.push_back({{"ID", a.ID},
                      {"Email", a.Email},
                      {"Created", base::FormatShortDate(a.CreatedAt)},
                      {"IsSelf", a.ID == SelfID}});
  }
  return {{"PageTitle", "Settings"},
          {"Settings", std::move(settings)},
          // Anything but "smtp" selects the mail API, as the notification services do.
          {"EmailProvider", EmailProvider == "smtp" ? "smtp" : "relaybox"},
          {"HasSMTPPassword", HasSMTPPassword},
          {"HasRelayboxKey", HasRelayboxKey},
          // Anything but "announcement" posts per recipient, as the notification runs do.
          {"ChatPostMode",
           ChatPostMode == config::kChatPostsAnnouncement ? "announcement" : "per_recipient"},
          {"Admins", std::move(admins)},
          {"AddAdminEmail", AddAdminEmail},
          {"AddAdminError", AddAdminError}};
}

}  // namespace veridy::server::pages
