// Rendering, flash messages and links shared by every page handler.

#include <ctime>

#include "base/strings.h"
#include "server/links.h"
#include "server/server.h"
#include "web/embedded_fs.h"
#include "web/template_engine.h"

namespace veridy::server {

namespace {

// The year in the server's local time zone. tm_year counts from 1900, so 125 stands for 2025.
// localtime_r fills the caller's own struct, which keeps concurrent requests from sharing a
// buffer.
int currentYear() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local.tm_year + 1900;
}

// What pages may know of an administrator: never the password hash.
nlohmann::json adminView(const db::Admin& a) {
  return {{"ID", a.ID},
          {"Email", a.Email},
          {"ForcePasswordReset", a.ForcePasswordReset}};
}

}  // namespace

// Fills in the values common to the pages, lays the handler's data over them and renders. The
// response is touched only after the template has rendered, so an exception from it leaves status
// and body unset.
void Server::render(http::Context& ctx, int status, std::string_view templateName,
                    const nlohmann::json& data) {
  nlohmann::json page = nlohmann::json::object();
  page["Title"] = "Veridy";
  page["CSRFToken"] = std::string(ctx.request().LocalString("csrf_token"));
  page["CurrentYear"] = currentYear();
  page["BrandingLogoURL"] = "/branding/logo";
  page["Version"] = version_;
  page["AssetVersion"] = web::AssetVersion();
  page["Active"] = activeNav(templateName);
  if (const auto* admin = ctx.request().LocalAs<db::Admin>("admin")) page["Admin"] = adminView(*admin);
  // Reading the messages also removes them from the session, so they show on one page only.
  const auto [success, error] = consumeFlashes(ctx);
  if (!success.empty() || !error.empty()) {
    nlohmann::json flash = nlohmann::json::object();
    if (!success.empty()) flash["success"] = success;
    if (!error.empty()) flash["error"] = error;
    page["Flash"] = std::move(flash);
  }
  // The handler's keys come last and win: a "Title" in data replaces the default. Data that is not
  // an object, such as null, adds nothing.
  if (data.is_object()) {
    for (const auto& [key, value] : data.items()) page[key] = value;
  }
  std::string html = templates_->Render(templateName, page);
  ctx.response().SetStatus(status);
  ctx.response().Html(std::move(html));
}

void Server::setFlash(http::Context& ctx, std::string_view key, std::string_view value) {
  try {
    http::Session& session = sessions_->Get(ctx);
    session.Set(key, std::string(value));
    session.Save();
  } catch (const std::exception&) {
    // A lost flash message is not worth failing the action that produced it.
  }
}

// Saves the session only when there was a message to remove, so ordinary page views cause no
// session write. A session failure yields two empty strings, and the page renders without a
// message.
std::pair<std::string, std::string> Server::consumeFlashes(http::Context& ctx) {
  try {
    http::Session& session = sessions_->Get(ctx);
    std::string success = session.Get(kFlashSuccess).value_or("");
    std::string error = session.Get(kFlashError).value_or("");
    if (!success.empty() || !error.empty()) {
      session.Delete(kFlashSuccess);
      session.Delete(kFlashError);
      session.Save();
    }
    return {std::move(success), std::move(error)};
  } catch (const std::exception&) {
    return {};
  }
}

// The key must be kFlashSuccess or kFlashError, the two that consumeFlashes reads.
void Server::redirectFlash(http::Context& ctx, std::string_view location, std::string_view key,
                           std::string_view message) {
  setFlash(ctx, key, message);
  ctx.response().Redirect(location);
}

std::string Server::requestHost(http::Context& ctx) const {
  return requestHostFrom(ctx.request().Header("X-Forwarded-Host"), ctx.request().Header("Host"));
}

// Both the type and its matching field must be present, otherwise the result is empty. The token
// goes only into the "/f/" link; a link target is returned without it, so the token is not passed
// to another site.
std::string Server::documentAccessLink(http::Context& ctx, const db::Document* document,
                                       std::string_view token) {
  if (document == nullptr) return "";
  if (document->Type == db::kDocumentTypeLink && document->LinkTarget) {
    return std::string(base::TrimSpace(*document->LinkTarget));
  }
  if (document->Type == db::kDocumentTypeUpload && document->UploadedPath) {
    return absoluteURL(app_.Config()->BaseURL, requestHost(ctx),
                       "/f/" + document->LinkSlug + "?t=" + std::string(token));
  }
  return "";
}

}  // namespace veridy::server
