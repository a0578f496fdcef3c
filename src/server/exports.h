#pragma once
// Evidence that leaves the service: the CSV of a document's recipients, the CSV of one
// recipient's history, and the printable evidence page of a document.

#include <filesystem>

#include "http/router.h"
#include "server/renderer.h"
#include "store/documents.h"
#include "store/evidence.h"
#include "store/users.h"

namespace veridy::server {

class ExportsArea {
 public:
  // Exports are written to files in `spoolDir` (emptied at every start) before they are sent.
  ExportsArea(Renderer& renderer, store::Documents& documents, store::Users& users,
              store::Evidence& evidence, std::filesystem::path spoolDir)
      : renderer_(renderer),
        documents_(documents),
        users_(users),
        evidence_(evidence),
        spoolDir_(std::move(spoolDir)) {}

  void registerRoutes(http::RouteGroup& admin);

  void handleAdminDocumentExport(http::Context& ctx);
  void handleAdminUserExport(http::Context& ctx);
  void handleAdminDocumentEvidence(http::Context& ctx);

 private:
  Renderer& renderer_;
  store::Documents& documents_;
  store::Users& users_;
  store::Evidence& evidence_;
  std::filesystem::path spoolDir_;
};

}  // namespace veridy::server
