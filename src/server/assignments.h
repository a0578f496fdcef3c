#pragma once
// Assignments of a document and the status of its recipients.

#include "delivery/channels.h"
#include "delivery/link_builder.h"
#include "http/router.h"
#include "server/links.h"
#include "server/renderer.h"
#include "store/assignments.h"
#include "store/deadlines.h"
#include "store/documents.h"
#include "store/groups.h"
#include "store/outbox.h"
#include "store/users.h"

namespace veridy::server {

class AssignmentsArea {
 public:
  AssignmentsArea(Renderer& renderer, store::Documents& documents, store::Users& users,
                  store::Assignments& assignments, store::Deadlines& deadlines,
                  store::Groups& groups, store::Outbox& outbox, const delivery::LinkBuilder& links,
                  const delivery::Channels& channels)
      : renderer_(renderer),
        documents_(documents),
        users_(users),
        assignments_(assignments),
        deadlines_(deadlines),
        groups_(groups),
        outbox_(outbox),
        links_(links),
        channels_(channels) {}

  void registerRoutes(http::RouteGroup& admin);

  void handleAdminDocumentAssignForm(http::Context& ctx);
  void handleAdminDocumentAssignSubmit(http::Context& ctx);
  // Assigns or removes a whole group (form fields group_id, action "assign" or "remove", live).
  void handleAdminDocumentAssignGroup(http::Context& ctx);
  // Ends the document's live assignment to the group named by the field group_id.
  void handleAdminDocumentStopLive(http::Context& ctx);
  void handleAdminDocumentStatus(http::Context& ctx);

 private:
  Renderer& renderer_;
  store::Documents& documents_;
  store::Users& users_;
  store::Assignments& assignments_;
  store::Deadlines& deadlines_;
  store::Groups& groups_;
  store::Outbox& outbox_;
  const delivery::LinkBuilder& links_;
  const delivery::Channels& channels_;
};

}  // namespace veridy::server
