/*
 * Turns outbox entries and the progress of notification runs into template data, with labels and
 * badge classes in place of the stored codes. OutboxPage::data starts from the paging keys of its
 * Listing, then adds the rows, the counts, the document and channel options and the runs, which go
 * through runProgressView. An entry's status decides its label, badge, next attempt and its retry
 * and discard flags, so a new status has to be considered at each of these.
 */
#include "server/pages/outbox.h"

#include "notifier/failure.h"
#include "server/pages/overview.h"
#include "server/pages/page.h"

namespace veridy::server::pages {

namespace {

// A kind without a line here reads "Notification", so a new one needs its own line to be told
// apart.
std::string_view kindLabel(std::string_view kind) {
  if (kind == store::kKindReminder) return "Reminder";
  if (kind == store::kKindReport) return "Daily report";
  if (kind == store::kKindAnnouncement) return "Announcement";
  if (kind == store::kKindNewLink) return "New link";
  if (kind == store::kKindPasswordReset) return "Password link";
  if (kind == store::kKindInvitation) return "Invitation";
  return "Notification";
}

// An unknown channel is shown under its stored name. The rows and the channel options both use
// this, so their wording agrees.
std::string channelLabel(std::string_view channel) {
  if (channel == "email") return "Email";
  if (channel == "slack") return "Slack";
  if (channel == "rocketchat") return "Rocket.Chat";
  return std::string(channel);
}

// The channels a message can be on, in the order the settings list them.
constexpr std::string_view kChannels[] = {"email", "slack", "rocketchat"};

}  // namespace

// "Queued" is the fallback, so a status not named here reads as queued too.
std::string_view outboxStatusLabel(std::string_view status) {
  if (status == store::kOutboxSending) return "Sending";
  if (status == store::kOutboxRetrying) return "Retrying";
  if (status == store::kOutboxFailed) return "Failed";
  return "Queued";
}

// Queued and sending share the info badge; the label alone tells them apart.
std::string_view outboxStatusBadge(std::string_view status) {
  if (status == store::kOutboxRetrying) return "badge-warning";
  if (status == store::kOutboxFailed) return "badge-error";
  return "badge-info";
}

// Keeps the order of the runs and of their channels. No runs give an empty array rather than null,
// as both lists start as arrays.
nlohmann::json runProgressView(const std::vector<store::RunProgress>& runs) {
  nlohmann::json out = nlohmann::json::array();
  for (const store::RunProgress& run : runs) {
    nlohmann::json channels = nlohmann::json::array();
    for (const store::RunChannelProgress& c : run.Channels) {
      channels.push_back({{"Channel", prettyChannelName(c.Channel)},
                          {"Queued", c.Queued},
                          {"Sent", c.Sent},
                          {"Retrying", c.Retrying},
                          {"Failed", c.Failed}});
    }
    out.push_back({{"Started", shortTime(run.StartedAt)},
                   {"DocumentID", run.DocumentID},
                   {"DocumentName", run.DocumentName},
                   {"Channels", std::move(channels)}});
  }
  return out;
}

nlohmann::json OutboxPage::data() const {
  nlohmann::json rows = nlohmann::json::array();
  for (const store::OutboxListing& row : Rows) {
    const store::OutboxEntry& e = row.Entry;
    std::string recipient = e.RecipientName;
    // For email the address follows the name in angle brackets, or stands bare when there is no
    // name. An address equal to the name is not repeated.
    if (e.Channel == "email" && e.RecipientEmail && *e.RecipientEmail != recipient) {
      recipient += recipient.empty() ? *e.RecipientEmail : " <" + *e.RecipientEmail + ">";
    }
    // Has to come before the mentions are appended: a post without a recipient and with 3 mentions
    // reads "Channel, 3 mentioned", where the other order would leave ", 3 mentioned".
    if (recipient.empty()) recipient = "Channel";
    if (!e.Mentions.empty()) recipient += ", " + std::to_string(e.Mentions.size()) + " mentioned";
    // An entry being sent offers neither retry nor discard. A queued one can be discarded only;
    // retrying and failed ones allow both.
    const bool held = e.Status == store::kOutboxSending;
    // Only the text was kept; the words are read back from it.
    const notifier::FailureWords failure =
        e.LastError ? notifier::describeFailure(e.Channel, *e.LastError) : notifier::FailureWords{};
    // NextAttempt is filled for retrying entries only, and LastError and its detail come from the
    // default FailureWords when no error is stored.
    rows.push_back(
        {{"ID", e.ID},
         {"Kind", kindLabel(e.Kind)},
         {"Document", row.DocumentName},
         {"Recipient", recipient},
         {"Channel", channelLabel(e.Channel)},
         {"Status", outboxStatusLabel(e.Status)},
         {"BadgeClass", outboxStatusBadge(e.Status)},
         {"Attempts", e.Attempts},
         {"NextAttempt", e.Status == store::kOutboxRetrying ? shortTime(e.NextAttemptAt) : ""},
         {"LastError", failure.plain},
         {"LastErrorDetail", failure.detail},
         {"Queued", shortTime(e.CreatedAt)},
         {"CanRetry", e.Status == store::kOutboxRetrying || e.Status == store::kOutboxFailed},
         {"CanDiscard", !held}});
  }
  nlohmann::json documents = nlohmann::json::array();
  for (const store::OutboxDocument& d : FailedDocuments) {
    documents.push_back({{"ID", d.ID}, {"Name", d.Name}});
  }
  nlohmann::json channels = nlohmann::json::array();
  for (const std::string_view channel : kChannels) {
    channels.push_back({{"Value", channel}, {"Label", channelLabel(channel)}});
  }
  // Comes first because it replaces the whole object; the page's own keys are set on top of it.
  nlohmann::json out = List.data();
  out.erase("Search");  // the outbox has no search
  out["PageTitle"] = "Outbox";
  out["Rows"] = rows;
  out["HasRows"] = !Rows.empty();
  out["Empty"] = Rows.empty();
  // These figures come from Counts rather than from Rows, so RetryFailed does not depend on a
  // failed entry being on the page shown.
  out["Queued"] = Counts.Queued;
  out["Retrying"] = Counts.Retrying;
  out["Failed"] = Counts.Failed;
  out["RetryFailed"] = Counts.Failed > 0;
  out["DocumentOptions"] = std::move(documents);
  out["ChannelOptions"] = std::move(channels);
  // Empty on the first page, as in the links of Listing::url, which leave out page 1.
  out["ReturnPage"] = List.Page > 1 ? std::to_string(List.Page) : "";
  out["HasRuns"] = !Runs.empty();
  out["Runs"] = runProgressView(Runs);
  return out;
}

}  // namespace veridy::server::pages
