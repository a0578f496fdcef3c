/*
 * Declares the handlers behind the administrator's document pages, which share one renderer, two
 * stores and a configuration source; registerRoutes connects them to their URLs.
 */
#pragma once
// Documents: list, create, edit, archive, restore, purge.

#include "http/router.h"
#include "server/config_source.h"
#include "server/renderer.h"
#include "store/deadlines.h"
#include "store/documents.h"

namespace veridy::server {

class DocumentsArea {
 public:
  // Renderer and stores are kept as references, not owned, so they must outlive this object.
  DocumentsArea(Renderer& renderer, store::Documents& documents, store::Deadlines& deadlines, ConfigSource config)
      : renderer_(renderer), documents_(documents), deadlines_(deadlines), config_(std::move(config)) {}

  void registerRoutes(http::RouteGroup& admin);

  void handleAdminDocumentsList(http::Context& ctx);
  void handleAdminDocumentNewForm(http::Context& ctx);
  void handleAdminDocumentCreate(http::Context& ctx);
  void handleAdminDocumentEditForm(http::Context& ctx);
  void handleAdminDocumentUpdate(http::Context& ctx);
  void handleAdminDocumentArchive(http::Context& ctx);
  void handleAdminDocumentRestore(http::Context& ctx);
  void handleAdminDocumentPurge(http::Context& ctx);

 private:
  Renderer& renderer_;
  store::Documents& documents_;
  store::Deadlines& deadlines_;
  // Called when a handler needs the configuration, not once at construction.
  ConfigSource config_;
};

}  // namespace veridy::server
