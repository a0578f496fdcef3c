/*
 * Turns document slugs and tokens into absolute links, and reads the expiry back out of a personal
 * link. The link methods build a path with an optional query and pass it to absoluteURL, which
 * sets it on the configured base or the request's host. The configuration is fetched on each call,
 * so a changed base URL shows in the next link made.
 */
#include "delivery/link_builder.h"

#include <boost/url/parse.hpp>
#include <boost/url/parse_query.hpp>
#include <boost/url/url.hpp>

#include "base/strings.h"

namespace veridy::delivery {

std::string absoluteURL(std::string_view baseURL, std::string_view requestHost,
                        std::string_view path) {
  // Already absolute: returned as given, without regard to the base URL.
  if (path.starts_with("http://") || path.starts_with("https://")) return std::string(path);

  std::string base(base::TrimSpace(baseURL));
  if (base.empty())
    base = requestHost.empty() ? "http://localhost" : "http://" + std::string(requestHost);

  std::string_view pathPart = path;
  std::string_view queryPart;
  // Split off before set_path, which would percent-encode the question mark as part of the path.
  // "/doc/a?t=b" gives the path "/doc/a" and the query "t=b".
  if (const auto q = path.find('?'); q != std::string_view::npos) {
    pathPart = path.substr(0, q);
    queryPart = path.substr(q + 1);
  }

  boost::urls::url url;
  if (auto parsed = boost::urls::parse_uri_reference(base)) {
    url = *parsed;
  } else {
    url.set_scheme("http");
    // set_encoded_authority throws on malformed input, so the host is tried first and left empty
    // when it does not parse.
    url.set_encoded_authority(boost::urls::parse_authority(requestHost)
                                  ? boost::core::string_view(requestHost.data(), requestHost.size())
                                  : boost::core::string_view());
  }
  // One leading slash is dropped and one put back, so "doc/a" and "/doc/a" give the same path.
  if (pathPart.starts_with('/')) pathPart.remove_prefix(1);
  url.set_path("/" + std::string(pathPart));
  if (queryPart.empty()) {
    url.remove_query();
  } else if (boost::urls::parse_query(queryPart)) {
    // A well-formed query goes in as it is; set_query would encode its percent signs a second
    // time. Text that does not parse as a query is encoded below instead.
    url.set_encoded_query(boost::core::string_view(queryPart.data(), queryPart.size()));
  } else {
    url.set_query(boost::core::string_view(queryPart.data(), queryPart.size()));
  }
  url.remove_fragment();
  return std::string(url.buffer());
}

std::string LinkBuilder::personalLink(const db::Document& doc, const std::string& userID,
                                      std::string_view host,
                                      std::optional<base::Time> dueAt) const {
  std::string token;
  try {
    token = tokens_.Generate(doc.ID, userID, dueAt);
  } catch (const std::exception&) {
    // A row without a link is what the page shows for a token that cannot be issued.
    return "";
  }
  return documentLink(doc, token, host);
}

std::string LinkBuilder::documentLink(const db::Document& doc, std::string_view token,
                                      std::string_view host) const {
  return absoluteURL(config_()->BaseURL, host, "/doc/" + doc.LinkSlug + "?t=" + std::string(token));
}

std::string LinkBuilder::publicLink(const db::Document& doc, std::string_view host) const {
  return absoluteURL(config_()->BaseURL, host, "/doc/" + doc.LinkSlug);
}

std::string LinkBuilder::documentAccessLink(const db::Document& doc, std::string_view token,
                                            std::string_view host) const {
  // The target is another address, so it is returned without the token.
  if (doc.Type == db::kDocumentTypeLink && doc.LinkTarget) {
    return std::string(base::TrimSpace(*doc.LinkTarget));
  }
  if (doc.Type == db::kDocumentTypeUpload && doc.UploadedPath) {
    return absoluteURL(config_()->BaseURL, host, "/f/" + doc.LinkSlug + "?t=" + std::string(token));
  }
  return "";
}

std::optional<base::Time> LinkBuilder::expiryOf(std::string_view link) const {
  const std::size_t at = link.find("?t=");
  // The token is taken to run from after these three characters to the end of the link, so
  // documentLink must keep it last.
  if (at == std::string_view::npos) return std::nullopt;
  try {
    const std::optional<std::chrono::sys_seconds> expires =
        tokens_.Parse(link.substr(at + 3)).ExpiresAt;
    if (!expires) return std::nullopt;
    return base::Time(*expires);
  } catch (const tokens::TokenError&) {
    return std::nullopt;
  }
}

}  // namespace veridy::delivery
