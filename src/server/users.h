#pragma once
// Recipients: list, create, edit, archive, restore, purge.

#include "http/router.h"
#include "server/renderer.h"
#include "store/groups.h"
#include "store/users.h"

namespace veridy::server {

class UsersArea {
 public:
  UsersArea(Renderer& renderer, store::Users& users, store::Groups& groups)
      : renderer_(renderer), users_(users), groups_(groups) {}

  void registerRoutes(http::RouteGroup& admin);

  void handleAdminUsersList(http::Context& ctx);
  void handleAdminUserNewForm(http::Context& ctx);
  void handleAdminUserCreate(http::Context& ctx);
  void handleAdminUserEditForm(http::Context& ctx);
  void handleAdminUserUpdate(http::Context& ctx);
  void handleAdminUserArchive(http::Context& ctx);
  void handleAdminUserRestore(http::Context& ctx);
  void handleAdminUserPurge(http::Context& ctx);
  // A bulk action on the selected users (user_ids, or with scope "matching" every active user
  // the list's search and group match): action "archive", "restore" (archived users),
  // "add-group" or "remove-group" (group_id).
  void handleAdminUsersBulk(http::Context& ctx);

 private:
  Renderer& renderer_;
  store::Users& users_;
  store::Groups& groups_;
};

}  // namespace veridy::server
