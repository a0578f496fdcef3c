#pragma once
// Assignments of a document and the status of its recipients.

#include <functional>
#include <optional>
#include <set>
#include <string>

#include "delivery/channels.h"
#include "delivery/link_builder.h"
#include "delivery/reminders.h"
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
                  const delivery::Channels& channels, delivery::Reminders& reminders)
      : renderer_(renderer),
        documents_(documents),
        users_(users),
        assignments_(assignments),
        deadlines_(deadlines),
        groups_(groups),
        outbox_(outbox),
        links_(links),
        channels_(channels),
        reminders_(reminders) {}

  void registerRoutes(http::RouteGroup& admin);

  void handleAdminDocumentAssignForm(http::Context& ctx);
  void handleAdminDocumentAssignSubmit(http::Context& ctx);
  // Assigns or removes a whole group (form fields group_id, action "assign" or "remove", live).
  void handleAdminDocumentAssignGroup(http::Context& ctx);
  // Ends the document's live assignment to the group named by the field group_id.
  void handleAdminDocumentStopLive(http::Context& ctx);
  void handleAdminDocumentStatus(http::Context& ctx);
  // A bulk action on the status page's selected recipients (user_ids, or with scope "matching"
  // every recipient its colour and search match): action "remind", "unassign" or "due".
  void handleAdminDocumentRecipients(http::Context& ctx);

 private:
  // What the assign page shows besides the stored state: the filter, and after a refused
  // save what was posted, so that nothing typed or ticked is lost.
  struct AssignView {
    std::string search;
    std::string group;  // the id of the group whose members are shown, "" for everyone
    std::string dueDate;
    bool groupDueDate = false;  // the refused date was the group form's
    std::string error;
    bool posted = false;  // the rows' boxes come from `checked`
    std::set<std::string> checked;
    std::set<std::string> checkedGroups;
    bool live = false;
  };
  void renderAssignPage(http::Context& ctx, const db::Document& doc, const AssignView& view);
  // Keeps the recipients of the colour `filter` ("" for any) whose name or address contains
  // `search` in any letter case: what the status page lists.
  // (kFilterOverdue and kFilterDueThisWeek judge by `dueFor`, the due date in force for a user,
  // at `now`).
  using DueFor = std::function<std::optional<base::Time>(const std::string&)>;
  static void keepMatching(std::vector<store::RecipientProgress>& recipients, std::string_view filter,
                           std::string_view search, const DueFor& dueFor, base::Time now);

  Renderer& renderer_;
  store::Documents& documents_;
  store::Users& users_;
  store::Assignments& assignments_;
  store::Deadlines& deadlines_;
  store::Groups& groups_;
  store::Outbox& outbox_;
  const delivery::LinkBuilder& links_;
  const delivery::Channels& channels_;
  delivery::Reminders& reminders_;
};

}  // namespace veridy::server
