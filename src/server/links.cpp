#include "server/links.h"

#include <boost/url/parse.hpp>
#include <boost/url/parse_query.hpp>
#include <boost/url/url.hpp>

#include "base/strings.h"

namespace veridy::server {

std::string absoluteURL(std::string_view baseURL, std::string_view requestHost,
                        std::string_view path) {
  if (path.starts_with("http://") || path.starts_with("https://")) return std::string(path);

  std::string base(base::TrimSpace(baseURL));
  if (base.empty()) base = requestHost.empty() ? "http://localhost" : "http://" + std::string(requestHost);

  std::string_view pathPart = path;
  std::string_view queryPart;
  if (const auto q = path.find('?'); q != std::string_view::npos) {
    pathPart = path.substr(0, q);
    queryPart = path.substr(q + 1);
  }

  boost::urls::url url;
  if (auto parsed = boost::urls::parse_uri_reference(base)) {
    url = *parsed;
  } else {
    url.set_scheme("http");
    url.set_encoded_authority(boost::urls::parse_authority(requestHost)
                                  ? boost::core::string_view(requestHost.data(), requestHost.size())
                                  : boost::core::string_view());
  }
  if (pathPart.starts_with('/')) pathPart.remove_prefix(1);
  url.set_path("/" + std::string(pathPart));
  if (queryPart.empty()) {
    url.remove_query();
  } else if (boost::urls::parse_query(queryPart)) {
    url.set_encoded_query(boost::core::string_view(queryPart.data(), queryPart.size()));
  } else {
    url.set_query(boost::core::string_view(queryPart.data(), queryPart.size()));
  }
  url.remove_fragment();
  return std::string(url.buffer());
}

std::string requestHostFrom(std::string_view forwardedHost, std::string_view host) {
  if (!forwardedHost.empty()) {
    const auto comma = forwardedHost.find(',');
    return std::string(base::TrimSpace(forwardedHost.substr(0, comma)));
  }
  return std::string(host);
}

}  // namespace veridy::server
