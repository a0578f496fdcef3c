#pragma once
// Groups of recipients: list, create, rename, delete, add members.

#include "http/router.h"
#include "server/renderer.h"
#include "store/groups.h"
#include "store/users.h"

namespace veridy::server {

class GroupsArea {
 public:
  GroupsArea(Renderer& renderer, store::Groups& groups, store::Users& users)
      : renderer_(renderer), groups_(groups), users_(users) {}

  void registerRoutes(http::RouteGroup& admin);

  void handleAdminGroupsList(http::Context& ctx);
  void handleAdminGroupCreate(http::Context& ctx);
  void handleAdminGroupEditForm(http::Context& ctx);
  void handleAdminGroupRename(http::Context& ctx);
  void handleAdminGroupDelete(http::Context& ctx);
  // Adds the selected people (user_ids, or with scope "matching" everyone the search q
  // matches who is not a member) to the group.
  void handleAdminGroupAddMembers(http::Context& ctx);

 private:
  // Active users who are not members and whose name or address contains `search`, in the
  // users list's order.
  std::vector<db::User> nonMembers(const std::string& groupID, std::string_view search);

  Renderer& renderer_;
  store::Groups& groups_;
  store::Users& users_;
};

}  // namespace veridy::server
