// Recipients: list, create, edit, archive, restore, purge.

#include "server/server.h"

namespace veridy::server {

void Server::registerUserRoutes(http::RouteGroup&) {}

}  // namespace veridy::server
