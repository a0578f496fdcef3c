#pragma once
// Pages and flash messages: a page view is rendered inside its layout with the common data
// (CSRF token, signed-in administrator, flash messages, versions), and a back-office action
// reports its outcome through a flash message carried by the session to the next page.

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "http/context.h"
#include "http/session.h"
#include "server/config_source.h"
#include "server/pages/page.h"

namespace veridy::web {
class TemplateEngine;
struct TemplateList;
}

namespace veridy::server {

inline constexpr std::string_view kFlashSuccess = "flash_success";
inline constexpr std::string_view kFlashError = "flash_error";

// Every page may use only the service's own scripts, styles, images and form targets; the
// pages carry no inline script or style, so nothing else is needed.
inline constexpr std::string_view kPageContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "form-action 'self'; base-uri 'none'; frame-ancestors 'none'";

class Renderer {
 public:
  // With `config`, the pages load the logo by an address that changes with the logo file in
  // force, so a new logo shows at once despite the logo route's browser cache lifetime.
  Renderer(std::shared_ptr<http::SessionStore> sessions, std::string version,
           ConfigSource config = {});
  ~Renderer();
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  template <pages::PageView Page>
  void render(http::Context& ctx, int status, const Page& page) {
    if constexpr (requires { page.list(); }) {
      const web::TemplateList list = page.list();
      render(ctx, status, Page::kTemplate, page.data(), &list);
    } else {
      render(ctx, status, Page::kTemplate, page.data(), nullptr);
    }
  }

  void setFlash(http::Context& ctx, std::string_view key, std::string_view value);
  // A message with what explains it (details, a link); its text is stored under `key` as a plain
  // message's is.
  void setFlash(http::Context& ctx, std::string_view key, const pages::Flash& flash);
  // The pending success and error messages, removed from the session.
  std::pair<pages::Flash, pages::Flash> consumeFlashes(http::Context& ctx);
  void redirectFlash(http::Context& ctx, std::string_view location, std::string_view key,
                     std::string_view message);
  void redirectFlash(http::Context& ctx, std::string_view location, std::string_view key,
                     const pages::Flash& flash);

  // What was typed into a refused form, carried with the refusal's flash message to the page
  // the refusal redirects to; takeForm removes it (an empty object when there is none).
  void keepForm(http::Context& ctx, std::string_view name, const nlohmann::json& values);
  nlohmann::json takeForm(http::Context& ctx, std::string_view name);

  const std::string& version() const { return version_; }

 private:
  void render(http::Context& ctx, int status, std::string_view templateName, nlohmann::json data,
              const web::TemplateList* list);

  std::shared_ptr<http::SessionStore> sessions_;
  std::string version_;
  ConfigSource config_;
  std::unique_ptr<web::TemplateEngine> templates_;
};

}  // namespace veridy::server
