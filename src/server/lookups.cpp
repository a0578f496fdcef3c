// Finding the document or user a back-office route names, in the state the route needs.

#include "base/uuid.h"
#include "http/http_error.h"
#include "server/server.h"
#include "server/views.h"

namespace veridy::server {

namespace {

[[noreturn]] void notFound() { throw http::HttpError(404, "Not Found"); }

template <typename Record, typename Map>
Record findOne(db::Database& database, const std::string& sql, const std::string& id,
               std::string_view context, Map map) {
  std::optional<Record> found;
  try {
    found = database.acquire()->find(sql, map, id);
  } catch (const std::exception&) {
    base::RethrowWrapped(context);
  }
  if (!found) notFound();
  return std::move(*found);
}

}  // namespace

std::string Server::idParam(http::Context& ctx) {
  auto id = base::ParseUUID(ctx.request().Param("id"));
  if (!id) notFound();
  return std::move(*id);
}

db::Document Server::findDocumentByParam(http::Context& ctx) {
  return findOne<db::Document>(app_.DB(),
                               std::string("SELECT ") + kDocumentColumns +
                                   " FROM documents WHERE id = ? AND deleted_at IS NULL "
                                   "ORDER BY id LIMIT 1",
                               idParam(ctx), "load document", documentFromRow);
}

db::Document Server::findArchivedDocumentByParam(http::Context& ctx) {
  return findOne<db::Document>(app_.DB(),
                               std::string("SELECT ") + kDocumentColumns +
                                   " FROM documents WHERE id = ? AND deleted_at IS NOT NULL "
                                   "ORDER BY id LIMIT 1",
                               idParam(ctx), "load document", documentFromRow);
}

db::Document Server::findAnyDocumentByParam(http::Context& ctx) {
  return findOne<db::Document>(
      app_.DB(), std::string("SELECT ") + kDocumentColumns + " FROM documents WHERE id = ? ORDER BY id LIMIT 1",
      idParam(ctx), "load document", documentFromRow);
}

db::User Server::findUserByParam(http::Context& ctx) {
  return findOne<db::User>(app_.DB(),
                           std::string("SELECT ") + kUserColumns +
                               " FROM users WHERE id = ? AND deleted_at IS NULL ORDER BY id LIMIT 1",
                           idParam(ctx), "load user", userFromRow);
}

db::User Server::findArchivedUserByParam(http::Context& ctx) {
  return findOne<db::User>(app_.DB(),
                           std::string("SELECT ") + kUserColumns +
                               " FROM users WHERE id = ? AND deleted_at IS NOT NULL ORDER BY id LIMIT 1",
                           idParam(ctx), "load user", userFromRow);
}

bool Server::slugExists(const std::string& slug, const std::string& excludeID) {
  auto lease = app_.DB().acquire();
  if (excludeID.empty()) {
    return lease->scalar("SELECT count(*) FROM documents WHERE link_slug = ? AND deleted_at IS NULL",
                         slug) > 0;
  }
  return lease->scalar(
             "SELECT count(*) FROM documents WHERE link_slug = ? AND id <> ? AND deleted_at IS NULL",
             slug, excludeID) > 0;
}

}  // namespace veridy::server
