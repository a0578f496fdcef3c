/*
 * Turns a route's id parameter into a stored document or user, or throws a 404. Each finder parses
 * the id first, asks the store for the state it wants, and passes the optional result through one
 * shared check, so callers receive a record and need no test for absence.
 */
#include "server/lookups.h"

#include "base/uuid.h"
#include "http/http_error.h"

namespace veridy::server {

namespace {

template <typename Record>
Record orNotFound(std::optional<Record> found) {
  // notFound is declared [[noreturn]], so the dereference below is reached only with a value.
  if (!found) notFound();
  return std::move(*found);
}

}  // namespace

void notFound() { throw http::HttpError(404, "Not Found"); }

std::string idParam(http::Context& ctx) {
  auto id = base::ParseUUID(ctx.request().Param("id"));
  if (!id) notFound();
  return std::move(*id);
}

db::Document findDocumentByParam(http::Context& ctx, store::Documents& documents) {
  return orNotFound(documents.findActive(idParam(ctx)));
}

db::Document findArchivedDocumentByParam(http::Context& ctx, store::Documents& documents) {
  return orNotFound(documents.findArchived(idParam(ctx)));
}

db::Document findAnyDocumentByParam(http::Context& ctx, store::Documents& documents) {
  return orNotFound(documents.findAny(idParam(ctx)));
}

db::User findUserByParam(http::Context& ctx, store::Users& users) {
  return orNotFound(users.findActive(idParam(ctx)));
}

db::User findArchivedUserByParam(http::Context& ctx, store::Users& users) {
  return orNotFound(users.findArchived(idParam(ctx)));
}

db::User findAnyUserByParam(http::Context& ctx, store::Users& users) {
  return orNotFound(users.findAny(idParam(ctx)));
}

}  // namespace veridy::server
