#pragma once
// The dashboard, the archive and the audit record: read-only overviews computed by aggregate
// SQL.

#include "http/router.h"
#include "server/renderer.h"
#include "store/stores.h"

namespace veridy::server {

class OverviewArea {
 public:
  OverviewArea(Renderer& renderer, store::Stores& stores) : renderer_(renderer), stores_(stores) {}

  void registerRoutes(http::RouteGroup& admin);

  void handleAdminDashboard(http::Context& ctx);
  void handleAdminArchiveList(http::Context& ctx);
  // The audit chain's head, in the settings area.
  void handleAdminAuditRecord(http::Context& ctx);

 private:
  Renderer& renderer_;
  store::Stores& stores_;
};

}  // namespace veridy::server
