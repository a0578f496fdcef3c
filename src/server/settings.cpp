#include "server/settings.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "app/settings.h"
#include "base/log.h"
#include "base/password.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/timezone.h"
#include "notifier/trust.h"
#include "scheduler/schedule.h"
#include "server/links.h"
#include "server/lookups.h"
#include "server/pages/settings.h"
#include "storage/storage.h"
#include "store/errors.h"
#include "validator/validator.h"

namespace veridy::server {

namespace {

constexpr std::string_view kSettingsPath = "/admin/settings";
constexpr std::int64_t kMaxLogoBytes = std::int64_t{2} * 1024 * 1024;
constexpr std::size_t kMinPasswordBytes = 10;
constexpr std::size_t kMaxNameCharacters = 100;
// The write-only settings: stored and used, never shown.
constexpr std::string_view kSecretKeys[] = {"smtp_password", "relaybox_api_key"};
// The name under which a refused settings form waits for the page it redirects to.
constexpr std::string_view kSettingsForm = "settings";
// The same for a refused "Add Admin": the address typed and the refusal, shown by that form.
constexpr std::string_view kAddAdminForm = "add_admin";
// What a refused form shows again as typed (the secrets never): its text fields, and its boxes
// and options as the values they would have stored.
constexpr std::string_view kTypedTextKeys[] = {"base_url",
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
                                               "slack_webhook_url",
                                               "rocketchat_webhook_url",
                                               "tls_ca_file",
                                               "daily_report_time"};
constexpr std::string_view kTypedBoxKeys[] = {"allow_public_directory", "smtp_use_tls",
                                              "daily_report_enabled"};

using SettingPairs = std::vector<std::pair<std::string, std::string>>;

// The settings to store, or the refusal shown to the administrator.
struct SettingsForm {
  SettingPairs pairs;
  std::string error;
};

// The characters of one line of printable UTF-8 text; none for anything else (line breaks and
// other control characters included).
std::optional<std::size_t> lineCharacters(std::string_view text) {
  std::size_t characters = 0;
  for (std::size_t pos = 0; pos < text.size(); ++characters) {
    const base::DecodedRune r = base::DecodeRune(text, pos);
    if (!r.valid || r.rune < 0x20 || (r.rune >= 0x7F && r.rune < 0xA0)) return std::nullopt;
    pos += r.size;
  }
  return characters;
}

// Anything but the announcement is the post per recipient, as the notification runs read it.
std::string chatPostMode(std::string_view chosen) {
  return std::string(chosen == config::kChatPostsAnnouncement ? config::kChatPostsAnnouncement
                                                              : config::kChatPostsPerRecipient);
}

SettingsForm settingsFromForm(http::Request& req) {
  const auto field = [&req](std::string_view name) {
    return std::string(base::TrimSpace(req.FormValue(name)));
  };
  // An unticked box sends nothing, which must store "false" rather than remove the setting.
  const auto flag = [&req](std::string_view name) {
    return std::string(app::ParseBool(req.FormValue(name)) ? "true" : "false");
  };
  SettingsForm form;
  const std::string slack = field("slack_webhook_url");
  const std::string rocketChat = field("rocketchat_webhook_url");
  if (!validator::ValidateWebhookURL(slack).ok() ||
      !validator::ValidateWebhookURL(rocketChat).ok()) {
    form.error = "Webhook URLs must start with http:// or https://";
    return form;
  }
  const std::string baseURL = field("base_url");
  if (!validator::ValidateURL(baseURL).ok()) {
    form.error = "Base URL must be an http(s) URL";
    return form;
  }
  // Only the shape is checked here; the scheduler checks a cron expression's fields when it
  // starts, and that failure is reported after saving.
  const std::string reportTime = field("daily_report_time");
  if (!reportTime.empty()) {
    try {
      scheduler::parseSchedule(reportTime);
    } catch (const scheduler::ScheduleError&) {
      form.error = "Daily report time must be HH:MM (24-hour) or a cron expression";
      return form;
    }
  }
  // These end up in mail headers and on pages: one line of printable text each.
  const std::string organisation = field("organisation_name");
  const std::string senderName = field("sender_name");
  const std::string contact = field("contact_address");
  for (const auto& [value, label] : {std::pair{&organisation, "Organisation name"},
                                     std::pair{&senderName, "Sender name"},
                                     std::pair{&contact, "Contact address"}}) {
    const std::optional<std::size_t> characters = lineCharacters(*value);
    if (!characters) {
      form.error = std::string(label) + " must be one line of text without control characters";
      return form;
    }
    if (*characters > kMaxNameCharacters) {
      form.error = std::string(label) + " must be at most " + std::to_string(kMaxNameCharacters) +
                   " characters";
      return form;
    }
  }
  if (!contact.empty() && !validator::ValidateEmail(contact).ok()) {
    form.error = "Contact address must be an e-mail address";
    return form;
  }
  // Loaded now rather than at the reload: a zone the database does not know would otherwise
  // be saved and then quietly shown as UTC.
  const std::string timeZone = field("time_zone");
  if (!timeZone.empty()) {
    try {
      base::TimeZone::Load(timeZone);
    } catch (const base::TimeZoneError&) {
      form.error = "Time zone must be an IANA time zone name such as Europe/Berlin";
      return form;
    }
  }
  std::string provider = field("email_provider");
  if (provider != "smtp" && provider != "relaybox") provider = "relaybox";
  const std::string relayboxURL = field("relaybox_base_url");
  if (!validator::ValidateURL(relayboxURL).ok()) {
    form.error = "Relaybox base URL must be an http(s) URL";
    return form;
  }
  // Checked now, not at the first delivery: a file that cannot be used would fail every
  // encrypted connection.
  const std::string caFile = field("tls_ca_file");
  if (!caFile.empty()) {
    if (const auto problem = notifier::caFileProblem(caFile)) {
      form.error = "Private CA certificates (PEM file path): " + *problem;
      return form;
    }
  }

  form.pairs = {
      {"base_url", baseURL},
      {"allow_public_directory", flag("allow_public_directory")},
      {"organisation_name", organisation},
      {"sender_name", senderName},
      {"contact_address", contact},
      {"time_zone", timeZone},
      {"email_provider", provider},
      {"relaybox_base_url", relayboxURL},
      {"relaybox_from_address", field("relaybox_from_address")},
      {"smtp_host", field("smtp_host")},
      {"smtp_port", field("smtp_port")},
      {"smtp_username", field("smtp_username")},
      {"smtp_from_address", field("smtp_from_address")},
      {"smtp_use_tls", flag("smtp_use_tls")},
      {"daily_report_enabled", flag("daily_report_enabled")},
      {"daily_report_time", reportTime},
      {"slack_webhook_url", slack},
      {"rocketchat_webhook_url", rocketChat},
      {"tls_ca_file", caFile},
      {"chat_post_mode", chatPostMode(field("chat_post_mode"))},
  };
  // A secret's empty field keeps the stored value: the page never shows it, so an empty field
  // is what every save without a new secret sends. Only the clear box removes it.
  if (app::ParseBool(req.FormValue("smtp_clear_password"))) {
    form.pairs.emplace_back("smtp_password", "");
  } else if (const std::string_view typed = req.FormValue("smtp_password"); !typed.empty()) {
    form.pairs.emplace_back("smtp_password", std::string(typed));
  }
  if (app::ParseBool(req.FormValue("relaybox_clear_key"))) {
    form.pairs.emplace_back("relaybox_api_key", "");
  } else if (std::string key = field("relaybox_api_key"); !key.empty()) {
    form.pairs.emplace_back("relaybox_api_key", std::move(key));
  }
  // Host names, addresses, URLs and secrets alike: a value of this size is a paste gone wrong.
  for (const auto& [key, value] : form.pairs) {
    if (base::CountCharacters(value) > validator::kMaxLinkTargetLength) {
      form.pairs.clear();
      form.error = "A setting can have at most " + std::to_string(validator::kMaxLinkTargetLength) +
                   " characters: " + key + " has more";
      return form;
    }
  }
  return form;
}

}  // namespace

void SettingsArea::registerRoutes(http::RouteGroup& admin) {
  admin.Get("/settings", [this](http::Context& c) { handleAdminSettingsForm(c); });
  admin.Post("/settings", [this](http::Context& c) { handleAdminSettingsSubmit(c); });
  admin.Post("/settings/admins", [this](http::Context& c) { handleAdminSettingsAdminCreate(c); });
  admin.Post("/settings/admins/:id/delete",
             [this](http::Context& c) { handleAdminSettingsAdminDelete(c); });
  admin.Post("/branding/logo", [this](http::Context& c) { handleAdminBrandingUpload(c); });
}

void SettingsArea::reloadSettings() {
  try {
    app_.ReloadSettings();
  } catch (const std::exception&) {
    base::RethrowWrapped("reload settings");
  }
}

void SettingsArea::handleAdminSettingsForm(http::Context& ctx) {
  pages::SettingsPage page;
  for (auto& [key, value] : settings_.all()) page.Settings[std::move(key)] = std::move(value);
  for (const std::string_view secret : kSecretKeys) page.Settings.erase(std::string(secret));
  page.Admins = admins_.listByEmail();
  const auto cfg = app_.Config();
  page.EmailProvider = cfg->EmailProvider.empty() ? "relaybox" : cfg->EmailProvider;
  page.HasSMTPPassword = cfg->SMTP && !cfg->SMTP->Password.empty();
  page.HasRelayboxKey = cfg->Relaybox && !cfg->Relaybox->APIKey.empty();
  page.ChatPostMode = cfg->ChatPostMode;
  if (const auto* self = ctx.request().LocalAs<db::Admin>("admin")) page.SelfID = self->ID;
  const nlohmann::json addAdmin = renderer_.takeForm(ctx, kAddAdminForm);
  page.AddAdminEmail = addAdmin.value("email", std::string());
  page.AddAdminError = addAdmin.value("error", std::string());
  const nlohmann::json typed = renderer_.takeForm(ctx, kSettingsForm);
  for (const auto& [key, value] : typed.items()) {
    if (!value.is_string()) continue;
    if (key == "email_provider") page.EmailProvider = value.get<std::string>();
    else if (key == "chat_post_mode") page.ChatPostMode = value.get<std::string>();
    else page.Settings[key] = value.get<std::string>();
  }
  renderer_.render(ctx, 200, page);
}

void SettingsArea::handleAdminSettingsSubmit(http::Context& ctx) {
  auto& req = ctx.request();
  const SettingsForm form = settingsFromForm(req);
  if (!form.error.empty()) {
    // Shown again as typed, so that one refused field does not cost the rest of the form.
    nlohmann::json typed = nlohmann::json::object();
    for (const std::string_view key : kTypedTextKeys) {
      typed[std::string(key)] = std::string(req.FormValue(key));
    }
    for (const std::string_view key : kTypedBoxKeys) {
      typed[std::string(key)] = app::ParseBool(req.FormValue(key)) ? "true" : "false";
    }
    typed["email_provider"] = std::string(req.FormValue("email_provider"));
    typed["chat_post_mode"] = chatPostMode(req.FormValue("chat_post_mode"));
    renderer_.keepForm(ctx, kSettingsForm, typed);
    return renderer_.redirectFlash(ctx, kSettingsPath, kFlashError, form.error);
  }
  settings_.saveAll(form.pairs);
  reloadSettings();
  try {
    services_.rebuildNotifyServices(true);
  } catch (const std::exception& e) {
    // The new dispatcher is in place; only the scheduler did not start.
    log::Warn("notification services failed to restart", {{"error", e}});
    return renderer_.redirectFlash(
        ctx, kSettingsPath, kFlashError,
        std::string("Settings saved but services failed to restart: ") + e.what());
  }
  renderer_.redirectFlash(ctx, kSettingsPath, kFlashSuccess,
                          "Settings saved and services reloaded");
}

void SettingsArea::handleAdminSettingsAdminCreate(http::Context& ctx) {
  auto& req = ctx.request();
  // Shown by the form itself with the address as typed, so the administrator corrects it there.
  const auto refuse = [&](const std::string& message) {
    renderer_.keepForm(ctx, kAddAdminForm,
                       {{"email", std::string(req.FormValue("admin_email"))}, {"error", message}});
    ctx.response().Redirect(std::string(kSettingsPath));
  };
  const std::string email(base::TrimSpace(base::ToLower(req.FormValue("admin_email"))));
  const std::string_view password = req.FormValue("admin_password");
  const std::string_view confirmation = req.FormValue("admin_confirm_password");
  if (email.empty() || base::CountCharacters(email) > validator::kMaxTextLength ||
      !validator::ValidateEmail(email).ok())
    return refuse("A valid admin email is required");
  if (password.empty() || confirmation.empty())
    return refuse("Password and confirmation are required");
  if (password != confirmation) return refuse("Passwords do not match");
  if (password.size() < kMinPasswordBytes) {
    return refuse("Password must be at least " + std::to_string(kMinPasswordBytes) + " characters");
  }
  // bcrypt reads only the first 72 bytes: a longer password would sign in with its tail ignored.
  if (password.size() > base::kMaxPasswordBytes) {
    return refuse("Password must be at most " + std::to_string(base::kMaxPasswordBytes) + " bytes");
  }

  db::Admin admin;
  admin.Email = email;
  try {
    admin.PasswordHash = base::HashPassword(password);
  } catch (const std::exception&) {
    base::RethrowWrapped("hash password");
  }
  if (!admins_.create(admin)) return refuse("An admin with that email already exists");

  // The invitation links to the page where they choose their own password; the one typed here
  // never travels by mail.
  const std::string url =
      delivery::absoluteURL(app_.Config()->BaseURL, requestHost(ctx), delivery::kSetPasswordPath);
  if (delivery_.queueAccountMail(delivery::AccountMailKind::kInvitation, admin, url)) {
    return renderer_.redirectFlash(ctx, kSettingsPath, kFlashSuccess,
                                   "Admin created. An invitation to choose their own password was "
                                   "sent to " +
                                       email + "; its link works once, within 7 days.");
  }
  renderer_.redirectFlash(ctx, kSettingsPath, kFlashSuccess,
                          "Admin created. No invitation was sent, because e-mail is not set up: "
                          "give them the password you chose, or set a temporary one on the "
                          "server with veridy -reset-admin " +
                              email + ".");
}

void SettingsArea::handleAdminSettingsAdminDelete(http::Context& ctx) {
  const std::string id = idParam(ctx);
  const auto* self = ctx.request().LocalAs<db::Admin>("admin");
  if (self != nullptr && self->ID == id) {
    return renderer_.redirectFlash(ctx, kSettingsPath, kFlashError,
                                   "You cannot delete your own account");
  }
  try {
    admins_.deleteUnlessLast(id);
  } catch (const std::exception& e) {
    return renderer_.redirectFlash(ctx, kSettingsPath, kFlashError,
                                   std::string("Could not delete admin: ") + e.what());
  }
  renderer_.redirectFlash(ctx, kSettingsPath, kFlashSuccess, "Admin deleted");
}

void SettingsArea::handleAdminBrandingUpload(http::Context& ctx) {
  const http::FormFile* part = ctx.request().form().File("logo");
  if (part == nullptr)
    return renderer_.redirectFlash(ctx, kSettingsPath, kFlashError, "Logo file is required");
  storage::FileInfo stored;
  try {
    // A refused logo leaves the previous one in place: nothing is written for a wrong type,
    // and a same-named file is replaced only by the complete new one.
    stored = storage::MoveBrandingLogo(app_.Config()->DataDir, part->fileName, kMaxLogoBytes,
                                       part->tempPath.string());
  } catch (const std::exception& e) {
    return renderer_.redirectFlash(ctx, kSettingsPath, kFlashError, e.what());
  }
  ctx.request().ReleaseFormFile(*part);
  try {
    app::SaveSetting(&app_.DB(), "branding_logo", stored.RelativePath);
  } catch (const std::exception&) {
    base::RethrowWrapped("save branding setting");
  }
  reloadSettings();
  renderer_.redirectFlash(ctx, kSettingsPath, kFlashSuccess, "Branding logo updated");
}

}  // namespace veridy::server
