#pragma once
// The outbox page under Settings: OutboxPage feeds admin/settings/outbox.

#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "server/pages/listing.h"
#include "store/outbox.h"

namespace veridy::server::pages {

struct OutboxPage {
  static constexpr std::string_view kTemplate = "admin/settings/outbox";
  std::vector<store::OutboxListing> Rows;  // newest first
  store::OutboxCounts Counts;
  Listing List;
  // The choices of "retry all failed", which shows while Counts has failed rows.
  std::vector<store::OutboxDocument> FailedDocuments;  // by name
  // Notification runs with messages still on their way, newest first.
  std::vector<store::RunProgress> Runs;

  nlohmann::json data() const;
};

// A notification run's progress as the pages show it: {Started, DocumentID, DocumentName,
// Channels: list of {Channel, Queued, Sent, Retrying, Failed}}.
nlohmann::json runProgressView(const std::vector<store::RunProgress>& runs);

// "Queued", "Sending", "Retrying", "Failed" and the badge class of each.
std::string_view outboxStatusLabel(std::string_view status);
std::string_view outboxStatusBadge(std::string_view status);

}  // namespace veridy::server::pages
