#pragma once
// The read-only overviews: DashboardPage feeds admin/dashboard, ArchivePage admin/archive,
// AdminErrorPage admin/error.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/timefmt.h"
#include "db/models.h"
#include "delivery/channels.h"

namespace veridy::server::pages {

using delivery::prettyChannelName;

// An error under /admin shown to a signed-in administrator inside the back office's layout: what
// happened, with the answer's own status and text.
struct AdminErrorPage {
  static constexpr std::string_view kTemplate = "admin/error";
  int Status = 404;
  std::string Message;  // the answer's text: "Not Found", "Forbidden", "Cannot GET /admin/x", ...

  nlohmann::json data() const;
};

struct DashboardPage {
  static constexpr std::string_view kTemplate = "admin/dashboard";
  // Who an event was about, for its links: the document's status page (archived documents keep
  // theirs) and the user's edit page while the user is active.
  struct Subject {
    std::string DocumentID;
    std::string UserID;  // empty: no link
  };
  struct Acknowledgment {
    std::string UserName;
    std::string DocumentName;
    base::Time When{};
    Subject About{};
  };
  struct Send {
    std::string UserName;
    std::string DocumentName;
    std::string Channel;  // the stored channel name
    std::optional<base::Time> When;
    bool ChannelPost = false;  // a chat post that mentioned nobody: no UserName
    Subject About{};
  };
  // One active document's standing with its active recipients.
  struct Progress {
    std::string DocumentID;
    std::string Name;
    std::int64_t Assigned = 0;
    std::int64_t Acknowledged = 0;
    std::int64_t Overdue = 0;
    std::int64_t DueThisWeek = 0;
  };
  std::int64_t TotalUsers = 0;                        // active
  std::int64_t TotalDocuments = 0;                    // active
  std::int64_t PendingAcknowledgments = 0;            // between active documents and active users
  std::vector<Acknowledgment> RecentAcknowledgments;  // newest first
  std::vector<Send> RecentSends;                      // newest first
  std::int64_t Overdue = 0;                           // pending past their due date
  std::int64_t DueThisWeek = 0;                       // pending, due within seven days
  std::int64_t OutboxFailed = 0;                      // messages no channel will take
  std::int64_t OutboxRetrying = 0;                    // messages waiting for their next attempt
  std::vector<Progress> Documents{};                  // the documents list's order

  nlohmann::json data() const;
};

// Whole percent acknowledged, rounded down: 100 only once everyone has acknowledged; 0 without
// recipients.
std::int64_t percentAcknowledged(std::int64_t acknowledged, std::int64_t assigned);

// The audit chain's head with what it is for: the settings area's page admin/settings/audit.
struct AuditPage {
  static constexpr std::string_view kTemplate = "admin/settings/audit";
  std::int64_t ChainPosition = 0;  // 0: nothing recorded yet
  std::string ChainHash;

  nlohmann::json data() const;
};

struct ArchivePage {
  static constexpr std::string_view kTemplate = "admin/archive";
  struct DocumentRow {
    db::Document Document;
    std::int64_t Acks = 0;  // acknowledgments kept on record
  };
  struct UserRow {
    db::User User;
    std::int64_t Acks = 0;
  };
  std::vector<DocumentRow> Documents;  // in display order
  std::vector<UserRow> Users;          // in display order

  nlohmann::json data() const;
};

}  // namespace veridy::server::pages
