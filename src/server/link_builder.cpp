/*
 * Builds links from a document's slug, a token and the base URL, asking the application for its
 * configuration and token manager on each call instead of keeping copies. personalLink issues a
 * token and leaves the form of the link to documentLink. expiryOf takes that form apart again, so
 * the "?t=" must stay the same in both.
 */
#include "server/link_builder.h"

#include "base/strings.h"
#include "server/links.h"

namespace veridy::server {

std::string requestHost(http::Context& ctx) {
  return requestHostFrom(ctx.request().Header("X-Forwarded-Host"), ctx.request().Header("Host"));
}

std::string LinkBuilder::personalLink(const db::Document& doc, const std::string& userID,
                                      std::string_view host) const {
  std::string token;
  try {
    token = app_.TokenManager().Generate(doc.ID, userID);
  } catch (const std::exception&) {
    // A row without a link is what the page shows for a token that cannot be issued.
    return "";
  }
  return documentLink(doc, token, host);
}

std::string LinkBuilder::documentLink(const db::Document& doc, std::string_view token, std::string_view host) const {
  // The token must stay the last part, as expiryOf reads everything after "?t=" as the token.
  return absoluteURL(app_.Config()->BaseURL, host, "/doc/" + doc.LinkSlug + "?t=" + std::string(token));
}

std::string LinkBuilder::publicLink(const db::Document& doc, std::string_view host) const {
  return absoluteURL(app_.Config()->BaseURL, host, "/doc/" + doc.LinkSlug);
}

std::string LinkBuilder::documentAccessLink(const db::Document& doc, std::string_view token,
                                            std::string_view host) const {
  // Follows the same rules as Server::documentAccessLink; a change to one needs the other.
  if (doc.Type == db::kDocumentTypeLink && doc.LinkTarget) {
    return std::string(base::TrimSpace(*doc.LinkTarget));
  }
  if (doc.Type == db::kDocumentTypeUpload && doc.UploadedPath) {
    return absoluteURL(app_.Config()->BaseURL, host, "/f/" + doc.LinkSlug + "?t=" + std::string(token));
  }
  return "";
}

std::optional<base::Time> LinkBuilder::expiryOf(std::string_view link) const {
  const std::size_t at = link.find("?t=");
  if (at == std::string_view::npos) return std::nullopt;
  try {
    // Skips the three characters of "?t=": in "/doc/abc?t=XYZ" it is found at 8 and the token
    // starts at 11.
    const std::optional<std::chrono::sys_seconds> expires = app_.TokenManager().Parse(link.substr(at + 3)).ExpiresAt;
    if (!expires) return std::nullopt;
    return base::Time(*expires);
  } catch (const tokens::TokenError&) {
    return std::nullopt;
  }
}

}  // namespace veridy::server
