#pragma once
// Absolute personal links, made from the current configuration: for a request (the request's
// host stands in while no base URL is configured) or without one (a notification run, a
// reminder).

#include <optional>
#include <string>
#include <string_view>

#include "base/timefmt.h"
#include "config/config.h"
#include "db/models.h"
#include "tokens/tokens.h"

namespace veridy::delivery {

// The absolute form of `path` on the public base URL (or on the request's host while no base
// URL is configured). The base URL's own path and query are replaced, not extended.
std::string absoluteURL(std::string_view baseURL, std::string_view requestHost,
                        std::string_view path);

class LinkBuilder {
 public:
  LinkBuilder(config::Source config, const tokens::Manager& tokens)
      : config_(std::move(config)), tokens_(tokens) {}

  // The recipient's personal link "/doc/<slug>?t=<token>" with a freshly issued token, valid at
  // least the lifetime past `dueAt`; empty when no token can be issued. `host` is used only
  // while no base URL is configured.
  std::string personalLink(const db::Document& doc, const std::string& userID,
                           std::string_view host = {},
                           std::optional<base::Time> dueAt = std::nullopt) const;

  // "/doc/<slug>?t=<token>" made absolute: the personal link for a token issued elsewhere.
  std::string documentLink(const db::Document& doc, std::string_view token,
                           std::string_view host = {}) const;

  // "/doc/<slug>" made absolute, without a token: what may be posted where others read it.
  std::string publicLink(const db::Document& doc, std::string_view host = {}) const;

  // The link from a document page to its content: the link target, or the file route with the
  // token made absolute; empty when there is none.
  std::string documentAccessLink(const db::Document& doc, std::string_view token,
                                 std::string_view host = {}) const;

  // The configuration the links are made from.
  const config::Source& config() const { return config_; }

  // When a personal link made by personalLink stops working; nullopt for a link that never
  // expires or is no personal link.
  std::optional<base::Time> expiryOf(std::string_view link) const;

 private:
  config::Source config_;
  const tokens::Manager& tokens_;
};

}  // namespace veridy::delivery
