/*
 * Lays the stored settings over a copy of the file configuration and tidies the stored rows. Blank
 * rows are passed over, and the others are matched by key to one field of the copy, with text
 * turned into a boolean or a port where the field needs it. The base configuration is not changed,
 * so once a row is deleted the next copy shows the file's value again.
 */
#include "app/settings.h"

#include <charconv>

#include "base/strings.h"
#include "store/settings.h"

namespace veridy::app {

namespace {

constexpr std::string_view kBooleanSettingKeys[] = {"allow_public_directory", "smtp_use_tls",
                                                     "daily_report_enabled"};

config::SMTPConfig& ensureSMTPConfig(config::Config& c) {
  // A section missing from the file comes into being with its first stored key; one that is
  // present keeps the fields no row overrides.
  if (!c.SMTP) c.SMTP.emplace();
  return *c.SMTP;
}

config::RelayboxConfig& ensureRelayboxConfig(config::Config& c) {
  if (!c.Relaybox) c.Relaybox.emplace();
  return *c.Relaybox;
}

// v is raw without its surrounding white space. The password and the API key take raw, the row as
// stored; the other fields take v. A key that matches no branch changes nothing.
void applyOne(config::Config& c, const std::string& key, const std::string& raw,
              const std::string& v) {
  if (key == "base_url") c.BaseURL = v;
  else if (key == "email_provider") c.EmailProvider = v;
  else if (key == "allow_public_directory") c.AllowPublicDirectory = ParseBool(v);
  else if (key == "slack_webhook_url") c.SlackWebhookURL = v;
  else if (key == "rocketchat_webhook_url") c.RocketChatWebhookURL = v;
  else if (key == "tls_ca_file") c.TLSCAFile = v;
  else if (key == "chat_post_mode") c.ChatPostMode = v;
  else if (key == "daily_report_enabled") c.DailyReportEnabled = ParseBool(v);
  else if (key == "daily_report_time") c.DailyReportTime = v;
  else if (key == "branding_logo") c.BrandingLogo = v;
  else if (key == "organisation_name") c.OrganisationName = v;
  else if (key == "sender_name") c.SenderName = v;
  else if (key == "contact_address") c.ContactAddress = v;
  else if (key == "time_zone") c.TimeZone = v;
  else if (key == "smtp_host") ensureSMTPConfig(c).Host = v;
  else if (key == "smtp_port") {
    auto& smtp = ensureSMTPConfig(c);
    std::int64_t port = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
    // The whole text must be a number from 1 to 65535, or the port already there stays: "587" is
    // taken, "587x" stops short of the end and "70000" is out of range.
    if (ec == std::errc() && end == v.data() + v.size() && port >= 1 && port <= 65535) {
      smtp.Port = port;
    }
  } else if (key == "smtp_username") ensureSMTPConfig(c).Username = v;
  else if (key == "smtp_password") ensureSMTPConfig(c).Password = raw;
  else if (key == "smtp_from_address") ensureSMTPConfig(c).FromAddress = v;
  else if (key == "smtp_use_tls") ensureSMTPConfig(c).UseTLS = ParseBool(v);
  else if (key == "relaybox_base_url") ensureRelayboxConfig(c).BaseURL = v;
  else if (key == "relaybox_api_key") ensureRelayboxConfig(c).APIKey = raw;
  else if (key == "relaybox_from_address") ensureRelayboxConfig(c).FromAddress = v;
}

}  // namespace

bool ParseBool(std::string_view text) {
  // Any other word counts as false, so " Yes " gives true and "enabled" gives false.
  const std::string v = base::ToLower(base::TrimSpace(text));
  return v == "1" || v == "on" || v == "yes" || v == "true" || v == "checked";
}

config::Config ApplySettings(db::Database* database, const config::Config& base) {
  config::Config c = base.Clone();
  if (database == nullptr) return c;
  for (const auto& [key, raw] : store::Settings(*database).all()) {
    const std::string trimmed(base::TrimSpace(raw));
    if (trimmed.empty()) continue;
    applyOne(c, key, raw, trimmed);
  }
  return c;
}

void normalizeLegacySettings(db::Database* database) {
  if (database == nullptr) return;
  store::Settings settings(*database);
  for (const std::string_view key : kBooleanSettingKeys) {
    std::optional<std::string> value;
    try {
      value = settings.get(key);
    } catch (const std::exception&) {
      continue;  // an unreadable row is left for the settings page to overwrite
    }
    if (!value) continue;
    const std::string_view trimmed = base::TrimSpace(*value);
    // Rows that already read true or false are not written again, so a second run changes nothing.
    // "on" becomes "true" and "0" becomes "false".
    if (trimmed.empty() || trimmed == "true" || trimmed == "false") continue;
    settings.replace(key, ParseBool(trimmed) ? "true" : "false");
  }
}

void SaveSetting(db::Database* database, std::string_view key, std::string_view value) {
  if (database == nullptr) return;
  const std::string_view trimmed = base::TrimSpace(value);
  store::Settings settings(*database);
  // White space alone counts as empty here and removes the row.
  if (trimmed.empty()) {
    settings.remove(key);
    return;
  }
  settings.put(key, trimmed);
}

}  // namespace veridy::app
