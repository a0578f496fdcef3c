#pragma once
// Recipients: list, create, edit, archive, restore, purge.

#include "http/router.h"
#include "server/renderer.h"
#include "store/users.h"

namespace veridy::server {

class UsersArea {
 public:
  UsersArea(Renderer& renderer, store::Users& users) : renderer_(renderer), users_(users) {}

  void registerRoutes(http::RouteGroup& admin);

  void handleAdminUsersList(http::Context& ctx);
  void handleAdminUserNewForm(http::Context& ctx);
  void handleAdminUserCreate(http::Context& ctx);
  void handleAdminUserEditForm(http::Context& ctx);
  void handleAdminUserUpdate(http::Context& ctx);
  void handleAdminUserArchive(http::Context& ctx);
  void handleAdminUserRestore(http::Context& ctx);
  void handleAdminUserPurge(http::Context& ctx);

 private:
  Renderer& renderer_;
  store::Users& users_;
};

}  // namespace veridy::server
