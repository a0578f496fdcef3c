#pragma once
// Evidence that leaves the service: the CSV of a document's recipients, the CSV of one
// recipient's history, the printable evidence page of a document, and the file of any of its
// versions, so the bytes an earlier acknowledgment was for can be produced.

#include <filesystem>

#include "http/router.h"
#include "server/config_source.h"
#include "server/renderer.h"
#include "store/documents.h"
#include "store/evidence.h"
#include "store/users.h"

namespace veridy::server {

class ExportsArea {
 public:
  // Exports are written to files in `spoolDir` (emptied at every start) before they are sent.
  ExportsArea(Renderer& renderer, store::Documents& documents, store::Users& users,
              store::Evidence& evidence, std::filesystem::path spoolDir, ConfigSource config)
      : renderer_(renderer),
        documents_(documents),
        users_(users),
        evidence_(evidence),
        spoolDir_(std::move(spoolDir)),
        config_(std::move(config)) {}

  void registerRoutes(http::RouteGroup& admin);

  void handleAdminDocumentExport(http::Context& ctx);
  void handleAdminUserExport(http::Context& ctx);
  void handleAdminDocumentEvidence(http::Context& ctx);
  void handleAdminDocumentVersionFile(http::Context& ctx);

 private:
  Renderer& renderer_;
  store::Documents& documents_;
  store::Users& users_;
  store::Evidence& evidence_;
  std::filesystem::path spoolDir_;
  ConfigSource config_;
};

}  // namespace veridy::server
