// The public home page and its optional document directory.

#include "server/server.h"

namespace veridy::server {

// With the directory switched off the page is rendered without touching the database.
void Server::handleHome(http::Context& ctx) {
  if (!app_.Config()->AllowPublicDirectory) {
    render(ctx, 200, "public/home", {{"ShowDirectory", false}});
    return;
  }
  nlohmann::json documents = nlohmann::json::array();
  try {
    // The callback runs once per row and reads columns by position, so r.text(0) and r.text(1)
    // must follow the SELECT's order: friendly_name, then link_slug.
    app_.DB().acquire()->each(
        "SELECT friendly_name, link_slug FROM documents WHERE deleted_at IS NULL "
        "ORDER BY friendly_name ASC",
        [&](const db::Row& r) {
          documents.push_back({{"FriendlyName", r.text(0)}, {"Slug", r.text(1)}});
        });
  } catch (const std::exception&) {
    base::RethrowWrapped("load documents");
  }
  render(ctx, 200, "public/home", {{"ShowDirectory", true}, {"Documents", std::move(documents)}});
}

}  // namespace veridy::server
