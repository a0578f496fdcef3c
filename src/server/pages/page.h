#pragma once
// What every page shares: the records as the pages show them, and the common data of the
// layouts (layouts/admin, layouts/auth, layouts/public) that each page's own data goes over.
//
// A page view is a struct per page template: typed fields filled by the handler from records,
// the template's name as kTemplate, and data(), the one conversion to the template dictionary,
// where every presentation choice (time forms, labels, row classes) is made. A page with one
// list of thousands of rows also has list(): those rows, handed to the engine one by one
// (web::TemplateList) under the same rules, instead of through data().

#include <concepts>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/timefmt.h"
#include "db/models.h"

namespace veridy::server::pages {

template <typename P>
concept PageView = requires(const P& page) {
  { P::kTemplate } -> std::convertible_to<std::string_view>;
  { page.data() } -> std::same_as<nlohmann::json>;
};

// The back office's short form in the organisation's zone, which it names ("Mar 5, 2025
// 3:07 PM CET"), or "" for none.
std::string shortTime(const std::optional<base::Time>& t);

// The recipient pages' long form in the organisation's zone ("March 5, 2025 at 3:07 PM CET").
std::string longTime(base::Time t);

// ID, FriendlyName, Type, IsUpload, LinkSlug, LinkTarget, OriginalFilename, MimeType (empty
// when absent), Created ("Mar 5, 2025"), Archived (short time, "" while active), IsArchived.
nlohmann::json documentView(const db::Document& d);

// ID, Name, Email, SlackHandle, RocketChatUsername (empty when absent), Created ("Mar 5, 2025"),
// Archived (short time, "" while active), IsArchived.
nlohmann::json userView(const db::User& u);

// The navigation entry marked active for a template name: "dashboard", "users", "documents",
// "settings", "archive", or "" for pages outside the navigation.
std::string activeNav(std::string_view templateName);

// A flash message: one sentence, and what explains it: lines shown beneath it in smaller type
// (a technical detail, one line per failing channel) and a link to the page that shows more.
struct Flash {
  std::string text{};  // "" for none
  std::vector<std::string> details{};
  std::string linkURL{};  // a path of this service; "" for none
  std::string linkText{};
};

// The keys every layout may read. PageTitle is "" unless the page names itself, which leaves
// the bare product name in the window title. Admin and Flash are present only when there is
// something to show: the admin layout draws its navigation inside {{#Admin}}, and every layout
// draws the message box inside {{#Flash}}.
struct Layout {
  std::string CSRFToken;
  int CurrentYear = 0;
  std::string Version;
  std::string AssetVersion;
  std::string Template;            // the page's template name, for the active navigation entry
  std::optional<db::Admin> Admin;  // the signed-in administrator
  Flash FlashSuccess;              // text "" for none
  Flash FlashError;
  // Where the pages load the logo from; the query, when there is one, only tells a browser's
  // cache that the logo changed.
  std::string BrandingLogoURL = "/branding/logo";
  // The organisation's name in place of the product's where people read who speaks; "" for none.
  std::string OrganisationName{};
  std::string ContactAddress{};  // whom recipients may write to; "" for none

  nlohmann::json data() const;

  // `page` (a page view's data()) over data(): a key of the page wins over a common key of the
  // same name. Anything but an object adds nothing.
  nlohmann::json merged(nlohmann::json page) const;
};

}  // namespace veridy::server::pages
