/*
 * Holds the conversions that several pages share: records to dictionaries, times to text, and the
 * common layout data. Layout::data() builds the keys for the frame around a page, and
 * Layout::merged() lays a page's own dictionary over them. Values that a record lacks become "" in
 * the record views, while Layout leaves out some keys entirely when they have nothing to show.
 */
#include "server/pages/page.h"

namespace veridy::server::pages {

namespace {

// What pages may know of an administrator: never the password hash.
nlohmann::json adminView(const db::Admin& a) {
  // Fields are picked one by one, so a field added to db::Admin reaches no template until it is
  // named here.
  return {{"ID", a.ID}, {"Email", a.Email}, {"ForcePasswordReset", a.ForcePasswordReset}};
}

}  // namespace

std::string shortTime(const std::optional<base::Time>& t) {
  return t ? base::FormatShortTime(*t) : std::string();
}

std::string longTime(base::Time t) { return base::FormatLongTime(t); }

// Optional columns become "" so that the keys are always present. Version 1 counts as unrevised;
// at version 3, IsRevised is true and NextVersion is 4. VersionDate falls back to the creation
// date when no version time is stored.
nlohmann::json documentView(const db::Document& d) {
  return {{"ID", d.ID},
          {"FriendlyName", d.FriendlyName},
          {"Type", d.Type},
          {"IsUpload", d.Type == db::kDocumentTypeUpload},
          {"LinkSlug", d.LinkSlug},
          {"LinkTarget", d.LinkTarget.value_or("")},
          {"OriginalFilename", d.OriginalFilename.value_or("")},
          {"MimeType", d.MimeType.value_or("")},
          {"Created", base::FormatShortDate(d.CreatedAt)},
          {"Archived", shortTime(d.DeletedAt)},
          {"IsArchived", d.DeletedAt.has_value()},
          {"Version", d.Version},
          {"NextVersion", d.Version + 1},
          {"IsRevised", d.Version > 1},
          {"VersionDate", base::FormatShortDate(d.VersionAt.value_or(d.CreatedAt))},
          {"VersionNote", d.VersionNote.value_or("")},
          {"RequireOpening", d.RequireOpening}};
}

nlohmann::json userView(const db::User& u) {
  return {{"ID", u.ID},
          {"Name", u.Name},
          {"Email", u.Email.value_or("")},
          {"SlackHandle", u.SlackHandle.value_or("")},
          {"RocketChatUsername", u.RocketChatUsername.value_or("")},
          {"Created", base::FormatShortDate(u.CreatedAt)},
          {"Archived", shortTime(u.DeletedAt)},
          {"IsArchived", u.DeletedAt.has_value()}};
}

// The prefix tests let subpages light up their section: "admin/settings/outbox" gives "settings".
// The dashboard and the archive must match exactly, and a name such as "admin/error" gives "".
std::string activeNav(std::string_view name) {
  if (name == "admin/dashboard") return "dashboard";
  if (name.starts_with("admin/users")) return "users";
  if (name.starts_with("admin/groups")) return "groups";
  if (name.starts_with("admin/documents")) return "documents";
  if (name.starts_with("admin/settings")) return "settings";
  if (name == "admin/archive") return "archive";
  return "";
}

nlohmann::json Layout::data() const {
  nlohmann::json out = {{"Title", "Veridy"},
                        {"CSRFToken", CSRFToken},
                        {"CurrentYear", CurrentYear},
                        {"BrandingLogoURL", BrandingLogoURL},
                        {"Version", Version},
                        {"AssetVersion", AssetVersion},
                        {"Active", activeNav(Template)},
                        {"PageTitle", ""},
                        {"BrandName", OrganisationName.empty() ? "Veridy" : OrganisationName}};
  // Set only when there is a name, unlike BrandName above, which falls back to the product name.
  if (!OrganisationName.empty()) out["OrganisationName"] = OrganisationName;
  if (!ContactAddress.empty()) out["ContactAddress"] = ContactAddress;
  out["NoContactAddress"] = ContactAddress.empty();
  if (Admin) out["Admin"] = adminView(*Admin);
  // With no text of either kind the Flash key stays absent, even if details or a link were filled
  // in.
  if (!FlashSuccess.text.empty() || !FlashError.text.empty()) {
    // Each kind as <kind> (the sentence), <kind>_details (list of {Line}) and <kind>_link
    // ({URL, Text}), the last two only when there is something to show.
    nlohmann::json flash = nlohmann::json::object();
    const auto add = [&flash](const std::string& kind, const Flash& f) {
      if (f.text.empty()) return;
      flash[kind] = f.text;
      nlohmann::json details = nlohmann::json::array();
      for (const std::string& line : f.details) {
        // Empty lines are dropped, and if none remain the _details key is not written.
        if (!line.empty()) details.push_back({{"Line", line}});
      }
      if (!details.empty()) flash[kind + "_details"] = std::move(details);
      if (!f.linkURL.empty()) flash[kind + "_link"] = {{"URL", f.linkURL}, {"Text", f.linkText}};
    };
    add("success", FlashSuccess);
    add("error", FlashError);
    out["Flash"] = std::move(flash);
  }
  return out;
}

// Takes the page by value so that its contents can be moved through. A page that is null or a list
// yields the common data alone.
nlohmann::json Layout::merged(nlohmann::json page) const {
  nlohmann::json common = data();
  if (!page.is_object()) return common;
  // The page's own data, often long lists, is moved, never copied; only the few common keys
  // it does not set are added to it.
  for (auto& [key, value] : common.items()) {
    // Presence decides, not content: a page key holding "" still wins. AdminErrorPage's Title "Not
    // Found" thus replaces the common "Veridy". Moving the value is fine because common is local
    // and each entry is visited once.
    if (!page.contains(key)) page[key] = std::move(value);
  }
  return page;
}

}  // namespace veridy::server::pages
