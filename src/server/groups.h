#pragma once
// Groups of recipients: list, create, rename, delete.

#include "http/router.h"
#include "server/renderer.h"
#include "store/groups.h"

namespace veridy::server {

class GroupsArea {
 public:
  GroupsArea(Renderer& renderer, store::Groups& groups) : renderer_(renderer), groups_(groups) {}

  void registerRoutes(http::RouteGroup& admin);

  void handleAdminGroupsList(http::Context& ctx);
  void handleAdminGroupCreate(http::Context& ctx);
  void handleAdminGroupEditForm(http::Context& ctx);
  void handleAdminGroupRename(http::Context& ctx);
  void handleAdminGroupDelete(http::Context& ctx);

 private:
  Renderer& renderer_;
  store::Groups& groups_;
};

}  // namespace veridy::server
