#pragma once
// Finding the document or user a back-office route names, in the state the route needs. A
// route parameter that is not a canonical UUID, or a row in another state, is a 404.

#include <string>

#include "db/models.h"
#include "http/context.h"
#include "store/documents.h"
#include "store/users.h"

namespace veridy::server {

std::string idParam(http::Context& ctx);

db::Document findDocumentByParam(http::Context& ctx, store::Documents& documents);          // active
db::Document findArchivedDocumentByParam(http::Context& ctx, store::Documents& documents);  // archived
db::Document findAnyDocumentByParam(http::Context& ctx, store::Documents& documents);
db::User findUserByParam(http::Context& ctx, store::Users& users);                           // active
db::User findArchivedUserByParam(http::Context& ctx, store::Users& users);                   // archived
db::User findAnyUserByParam(http::Context& ctx, store::Users& users);

// Throws the 404 answer.
[[noreturn]] void notFound();

}  // namespace veridy::server
