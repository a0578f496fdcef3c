#pragma once
// The pages of one document's recipients: DocumentAssignPage feeds admin/documents/assign,
// DocumentStatusPage admin/documents/status.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/timefmt.h"
#include "db/models.h"
#include "server/pages/listing.h"
#include "store/assignments.h"
#include "store/documents.h"
#include "store/outbox.h"
#include "store/status.h"
#include "web/template_engine.h"

namespace veridy::server::pages {

struct DocumentAssignPage {
  static constexpr std::string_view kTemplate = "admin/documents/assign";
  // An active user, whether the document is assigned to them, and where they stand with it.
  // The system's own record name for one line of the assign page.
  struct userRow {
    db::User User;
    bool Assigned = false;
    std::optional<base::Time> AcknowledgedAt;
    std::optional<base::Time> LastAccess;  // their latest opening of the document
    std::optional<base::Time> DueAt;       // their own due date
    bool WasAssigned = false;  // as stored, whatever the box shows
  };
  db::Document Document;
  std::vector<userRow> Users;  // in display order
  std::optional<base::Time> DueAt;  // the document's due date
  std::vector<db::Group> Groups;      // every group, with member counts, for the group controls
  std::vector<db::Group> LiveGroups;  // the groups the document is assigned to live
  // The people shown: those whose name or address contains Search (any letter case) and who
  // belong to the group GroupFilter (an id, "" for everyone). Users holds those only.
  std::string Search{};
  std::string GroupFilter{};
  std::int64_t ActiveUsers = 0;     // in all, shown or not
  std::int64_t HiddenAssigned = 0;  // assigned active users the filter leaves out
  // The due date typed for those the save assigns, and why it was refused; with an error the
  // rows' boxes are as they were posted.
  std::string SelectionDueDate{};
  std::string DueDateError{};
  bool GroupDueDate = false;  // the date and its error belong to the group form
  std::set<std::string> CheckedGroups{};
  bool LiveChecked = false;

  nlohmann::json data() const;
  // The rows of Users. The form can list every user of a large organisation, so they go
  // straight into the template rather than through data().
  web::TemplateList list() const;
};

// The status page's filters beside the colours: the values of its query parameter `status`
// that the dashboard's figures link to.
inline constexpr std::string_view kFilterOverdue = "overdue";
inline constexpr std::string_view kFilterDueThisWeek = "due-week";

struct DocumentStatusPage {
  static constexpr std::string_view kTemplate = "admin/documents/status";
  // An assigned recipient, archived or not.
  struct Row {
    db::User User;
    std::optional<base::Time> AcknowledgedAt;
    std::optional<base::Time> LastAccess;
    std::string Link;  // the personal link; empty while the document or the user is archived
    store::RecipientStatus Status = store::RecipientStatus::kRed;
    std::optional<base::Time> DueAt;  // in force for this recipient
    bool Overdue = false;
    // Of a revised document: the latest earlier version this recipient acknowledged.
    std::optional<store::EarlierAcknowledgment> Earlier;
    std::optional<base::Time> DocumentOpenedAt{};  // the document itself, this version
  };
  db::Document Document;  // archived documents keep their status page
  std::vector<Row> Rows;  // in display order
  std::vector<store::DocumentVersion> Versions;  // earlier versions, newest first
  std::optional<base::Time> LinksExpire;  // when the first link shown stops working; absent: never
  // The document's notification runs that still have messages on their way.
  std::vector<store::RunProgress> Runs;
  std::optional<base::Time> DueAt;        // the document's due date
  std::int64_t OverdueCount = 0;
  // The questions Notify All and Notify Pending ask before sending: whom and over what.
  std::string NotifyAllConfirm{};
  std::string NotifyPendingConfirm{};
  // With more recipients than one page, or a filter asked for, the page holds one page of those
  // that match a filter (List.Filter: "green", "yellow", "red", kFilterOverdue,
  // kFilterDueThisWeek or "" for all) and a search, and Counts holds how many recipients each
  // filter has, whatever the search.
  bool Paged = false;
  Listing List;
  struct Counts {
    std::int64_t All = 0, Green = 0, Yellow = 0, Red = 0;
    std::int64_t DueThisWeek = 0;
  } Counts;
  bool DueFilters = false;  // the overdue and due-this-week filters are offered

  nlohmann::json data() const;
};

}  // namespace veridy::server::pages
