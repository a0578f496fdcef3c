// The dashboard and the archive: read-only views computed by aggregate SQL.

#include "server/server.h"

namespace veridy::server {

void Server::registerOverviewRoutes(http::RouteGroup&) {}

}  // namespace veridy::server
