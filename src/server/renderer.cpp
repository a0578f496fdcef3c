/*
 * Wraps page data in the shared layout and carries short messages and refused form input across a
 * redirect. A handler stores a message with setFlash or redirectFlash, and the next page rendered
 * in that session takes it out, so it shows once. Kept forms use the same session under "form_"
 * keys, but wait until takeForm asks for them by name. Session failures are logged and swallowed:
 * the page or redirect goes ahead without the message.
 */
#include "server/renderer.h"

#include <sys/stat.h>

#include <ctime>

#include "base/crypto.h"
#include "base/log.h"
#include "base/strings.h"
#include "storage/storage.h"
#include "web/embedded_fs.h"
#include "web/template_engine.h"

namespace veridy::server {

namespace {

// The year in the server's local time zone. tm_year counts from 1900, so 125 stands for 2025.
int currentYear() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local.tm_year + 1900;
}

constexpr std::string_view kBrandingLogoPath = "/branding/logo";
// The session key of a flash message's details and link: the message's own key and this.
constexpr std::string_view kFlashExtraSuffix = "_extra";

// The logo route ignores the query: it only makes the address differ whenever another file is
// in force or the file was rewritten (an upload under the same name replaces it).
std::string brandingLogoURL(const config::Config& cfg) {
  const std::string configured(base::TrimSpace(cfg.BrandingLogo));
  if (configured.empty()) return std::string(kBrandingLogoPath);
  struct stat st {};
  // With no file to describe there is no fingerprint; the plain address still works, as the logo
  // route then serves the default.
  if (::stat(storage::joinPath(cfg.DataDir, configured).c_str(), &st) != 0) {
    return std::string(kBrandingLogoPath);
  }
  // Inode, size and modification time to the nanosecond change when a file is replaced or
  // rewritten, without its content being read for each page.
  const std::string identity =
      configured + "|" + std::to_string(st.st_ino) + "|" + std::to_string(st.st_size) + "|" +
      std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
  // Ten hex digits, 40 bits of the hash: enough to tell successive logos apart, and not meant as a
  // check of the content.
  const std::string fingerprint = base::HexEncode(base::Sha256(identity)).substr(0, 10);
  return std::string(kBrandingLogoPath) + "?v=" + fingerprint;
}

}  // namespace

Renderer::Renderer(std::shared_ptr<http::SessionStore> sessions, std::string version,
                   ConfigSource config)
    : sessions_(std::move(sessions)),
      version_(std::move(version)),
      config_(std::move(config)),
      templates_(web::NewTemplateEngine()) {}

Renderer::~Renderer() = default;

// Gathers the layout from the request, the configuration and the session, then merges the page's
// data into it. Rendering a page uses up the waiting flash messages.
void Renderer::render(http::Context& ctx, int status, std::string_view templateName,
                      nlohmann::json data, const web::TemplateList* list) {
  pages::Layout layout;
  layout.CSRFToken = std::string(ctx.request().LocalString("csrf_token"));
  layout.CurrentYear = currentYear();
  layout.Version = version_;
  layout.AssetVersion = web::AssetVersion();
  layout.Template = std::string(templateName);
  // Null when no administrator is attached to the request; the layout's Admin then stays unset.
  if (const auto* admin = ctx.request().LocalAs<db::Admin>("admin")) layout.Admin = *admin;
  // A renderer may be built without a configuration source; logo, organisation and contact then
  // keep the layout's defaults.
  if (config_) {
    const auto cfg = config_();
    layout.BrandingLogoURL = brandingLogoURL(*cfg);
    layout.OrganisationName = std::string(base::TrimSpace(cfg->OrganisationName));
    layout.ContactAddress = std::string(base::TrimSpace(cfg->ContactAddress));
  }
  std::tie(layout.FlashSuccess, layout.FlashError) = consumeFlashes(ctx);
  // Rendered before the response is touched, so a template that throws leaves no status, policy or
  // half a page behind from here.
  std::string html = templates_->Render(templateName, layout.merged(std::move(data)), list);
  ctx.response().SetStatus(status);
  ctx.response().Set("Content-Security-Policy", kPageContentSecurityPolicy);
  ctx.response().Html(std::move(html));
}

void Renderer::setFlash(http::Context& ctx, std::string_view key, std::string_view value) {
  setFlash(ctx, key, pages::Flash{.text = std::string(value)});
}

void Renderer::setFlash(http::Context& ctx, std::string_view key, const pages::Flash& flash) {
  try {
    http::Session& session = sessions_->Get(ctx);
    session.Set(key, flash.text);
    // What explains the message travels beside it, so that the message itself reads as before
    // wherever the session is looked at.
    const std::string extraKey = std::string(key) + std::string(kFlashExtraSuffix);
    // A plain message must clear the details of an earlier one under the same key, or they would
    // appear beside the new text.
    if (flash.details.empty() && flash.linkURL.empty()) {
      session.Delete(extraKey);
    } else {
      const nlohmann::json extra = {{"details", flash.details},
                                    {"link", {{"url", flash.linkURL}, {"text", flash.linkText}}}};
      // The replace handler turns invalid UTF-8 into U+FFFD; the default one would throw and the
      // message would be lost.
      session.Set(extraKey, extra.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    session.Save();
  } catch (const std::exception& e) {
    // A lost flash message is not worth failing the action that produced it.
    log::Warn("could not store flash message", {{"error", e}});
  }
}

// Returns the success message first and the error second, the order in which render unpacks them.
// Any failure yields two empty messages.
std::pair<pages::Flash, pages::Flash> Renderer::consumeFlashes(http::Context& ctx) {
  try {
    http::Session& session = sessions_->Get(ctx);
    // Set when either key held something. A page without messages therefore does not write the
    // session.
    bool taken = false;
    const auto take = [&session, &taken](std::string_view key) {
      pages::Flash flash;
      flash.text = session.Get(key).value_or("");
      const std::string extraKey = std::string(key) + std::string(kFlashExtraSuffix);
      const std::optional<std::string> stored = session.Get(extraKey);
      taken = taken || !flash.text.empty() || stored.has_value();
      if (!stored) return flash;
      // Removed before parsing, so details that cannot be read are dropped and do not return on
      // the next page.
      session.Delete(extraKey);
      // With exceptions off, malformed JSON gives a discarded value, which is no object: the text
      // is then shown without its details.
      const nlohmann::json extra = nlohmann::json::parse(*stored, nullptr, false);
      if (!extra.is_object()) return flash;
      for (const auto& line : extra.value("details", nlohmann::json::array())) {
        if (line.is_string()) flash.details.push_back(line.get<std::string>());
      }
      const nlohmann::json link = extra.value("link", nlohmann::json::object());
      if (link.is_object()) {
        flash.linkURL = link.value("url", "");
        flash.linkText = link.value("text", "");
      }
      return flash;
    };
    pages::Flash success = take(kFlashSuccess);
    pages::Flash error = take(kFlashError);
    if (taken) {
      // The texts are deleted only after both have been read, and one Save covers these deletions
      // and those made in `take`.
      session.Delete(kFlashSuccess);
      session.Delete(kFlashError);
      session.Save();
    }
    return {std::move(success), std::move(error)};
  } catch (const std::exception& e) {
    // The page is worth more than the message it would have carried.
    log::Warn("could not read flash messages", {{"error", e}});
    return {};
  }
}

void Renderer::keepForm(http::Context& ctx, std::string_view name, const nlohmann::json& values) {
  // Losing what was typed costs the administrator retyping, never the refusal itself.
  // Bytes that are not UTF-8 (a refused field may hold them) come back as U+FFFD.
  setFlash(ctx, "form_" + std::string(name), values.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Gives the kept values once: they are deleted and the session saved before parsing, so a reload
// starts with an empty form. Callers get an object in each case, empty when nothing was kept or it
// cannot be read.
nlohmann::json Renderer::takeForm(http::Context& ctx, std::string_view name) {
  const std::string key = "form_" + std::string(name);
  try {
    http::Session& session = sessions_->Get(ctx);
    const std::optional<std::string> stored = session.Get(key);
    if (!stored) return nlohmann::json::object();
    session.Delete(key);
    session.Save();
    nlohmann::json values = nlohmann::json::parse(*stored, nullptr, false);
    return values.is_object() ? values : nlohmann::json::object();
  } catch (const std::exception& e) {
    log::Warn("could not read a kept form", {{"error", e}});
    return nlohmann::json::object();
  }
}

void Renderer::redirectFlash(http::Context& ctx, std::string_view location, std::string_view key,
                             std::string_view message) {
  // Stored before redirecting, because it is the next request that shows the message. If storing
  // fails, the redirect still happens.
  setFlash(ctx, key, message);
  ctx.response().Redirect(location);
}

void Renderer::redirectFlash(http::Context& ctx, std::string_view location, std::string_view key,
                             const pages::Flash& flash) {
  setFlash(ctx, key, flash);
  ctx.response().Redirect(location);
}

}  // namespace veridy::server
