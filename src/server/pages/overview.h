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
  struct Acknowledgment {
    std::string UserName;
    std::string DocumentName;
    base::Time When{};
  };
  struct Send {
    std::string UserName;
    std::string DocumentName;
    std::string Channel;  // the stored channel name
    std::optional<base::Time> When;
    bool ChannelPost = false;  // a chat post that mentioned nobody: no UserName
  };
  std::int64_t TotalUsers = 0;                        // active
  std::int64_t TotalDocuments = 0;                    // active
  std::int64_t PendingAcknowledgments = 0;            // between active documents and active users
  std::vector<Acknowledgment> RecentAcknowledgments;  // newest first
  std::vector<Send> RecentSends;                      // newest first
  std::int64_t ChainPosition = 0;                     // the audit chain's head
  std::string ChainHash;
  std::int64_t Overdue = 0;                           // pending past their due date
  std::int64_t DueThisWeek = 0;                       // pending, due within seven days
  std::int64_t OutboxFailed = 0;                      // messages no channel will take
  std::int64_t OutboxRetrying = 0;                    // messages waiting for their next attempt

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
