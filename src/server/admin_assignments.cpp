// Assignments of a document and the status of its recipients.

#include "server/server.h"

namespace veridy::server {

void Server::registerAssignmentRoutes(http::RouteGroup&) {}

}  // namespace veridy::server
