// Documents: list, create, edit, archive, restore, purge.

#include "server/server.h"

namespace veridy::server {

void Server::registerDocumentRoutes(http::RouteGroup&) {}

}  // namespace veridy::server
