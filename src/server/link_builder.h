#pragma once
// Absolute personal links, made from the current configuration: inside a request (the
// request's host stands in while no base URL is configured) or without one (a notification
// run, the daily report).

#include <optional>
#include <string>
#include <string_view>

#include "app/app.h"
#include "db/models.h"
#include "http/context.h"

namespace veridy::server {

// The host a link made inside this request should point at: the first entry of
// X-Forwarded-Host when present, else the Host header.
std::string requestHost(http::Context& ctx);

class LinkBuilder {
 public:
  explicit LinkBuilder(const app::App& application) : app_(application) {}

  // The recipient's personal link "/doc/<slug>?t=<token>" with a freshly issued token; empty
  // when no token can be issued. `host` is used only while no base URL is configured.
  std::string personalLink(const db::Document& doc, const std::string& userID,
                           std::string_view host = {}) const;

  // "/doc/<slug>?t=<token>" made absolute: the personal link for a token issued elsewhere.
  std::string documentLink(const db::Document& doc, std::string_view token, std::string_view host = {}) const;

  // "/doc/<slug>" made absolute, without a token: what may be posted where others read it.
  std::string publicLink(const db::Document& doc, std::string_view host = {}) const;

  // The link from a document page to its content: the link target, or the file route with the
  // token made absolute; empty when there is none.
  std::string documentAccessLink(const db::Document& doc, std::string_view token,
                                 std::string_view host = {}) const;

  // When a personal link made by personalLink stops working; nullopt for a link that never
  // expires or is no personal link.
  std::optional<base::Time> expiryOf(std::string_view link) const;

 private:
  const app::App& app_;
};

}  // namespace veridy::server
