#include "server/notify.h"

#include "delivery/channels.h"
#include "http/request_id.h"
#include "server/links.h"
#include "server/lookups.h"

namespace veridy::server {

namespace {

// Where the status page shows the runs still on their way.
constexpr std::string_view kProgressAnchor = "#delivery";
constexpr std::string_view kOutboxPath = "/admin/settings/outbox";

// "Notification issues via Email (2)", then one line per failing channel with its most common
// failure in plain words, and the way to the Outbox, where the messages wait for their retries
// or an administrator, each with its own reason.
pages::Flash failureFlash(const delivery::RunTally& tally, const std::string& failureCounts) {
  pages::Flash flash{.text = "Notification issues via " + failureCounts};
  std::map<std::string, std::string> byDisplayName;
  for (const auto& [channel, words] : tally.commonFailure)
    byDisplayName[delivery::prettyChannelName(channel)] = words;
  for (const auto& [name, words] : byDisplayName) flash.details.push_back(name + ": " + words);
  if (!byDisplayName.empty()) {
    flash.linkURL = std::string(kOutboxPath);
    flash.linkText = "Open the Outbox";
  }
  return flash;
}

}  // namespace

void NotifyArea::registerRoutes(http::RouteGroup& admin) {
  admin.Post("/documents/:id/notify", [this](http::Context& c) { handleAdminDocumentNotify(c); });
}

void NotifyArea::handleAdminDocumentNotify(http::Context& ctx) {
  const db::Document doc = findDocumentByParam(ctx, stores_.documents);
  const std::string statusPath = "/admin/documents/" + doc.ID + "/status";
  const std::shared_ptr<const notifier::Dispatcher> dispatcher = services_.notify();
  if (!dispatcher) return renderer_.redirectFlash(ctx, statusPath, kFlashError, "No notification channels configured");
  delivery::RunOrder order;
  order.recipients = stores_.assignments.activeRecipients(doc.ID);
  if (order.recipients.empty())
    return renderer_.redirectFlash(ctx, statusPath, kFlashError, "No users assigned");
  delivery::NotificationRuns& runs = services_.delivery().runs();
  // A second press (or a double submission) while the first run still makes its attempts
  // would send everything twice.
  if (const auto running = runs.inProgress(doc.ID)) {
    return renderer_.redirectFlash(
        ctx, statusPath + std::string(kProgressAnchor), kFlashError,
        "Notifications for this document are still being sent; their progress is shown "
        "below");
  }
  order.pendingOnly = ctx.request().FormValue("scope") == "pending";
  if (order.pendingOnly) order.acknowledged = stores_.acknowledgments.acknowledgedUserIDs(doc.ID);
  order.host = requestHost(ctx);
  order.chatAnnouncement = config_()->ChatAnnouncements();
  if (order.chatAnnouncement) order.dueAt = stores_.deadlines.forDocument(doc.ID).DueAt;
  order.document = doc;
  order.requestID = std::string(ctx.request().LocalString(http::kRequestIdLocal));

  const std::shared_ptr<delivery::NotificationRun> run = services_.delivery().runs().start(std::move(order), dispatcher);
  if (!run) {
    // A second press (or a double submission) while the first run still makes its attempts
    // would send everything twice.
    return renderer_.redirectFlash(ctx, statusPath + std::string(kProgressAnchor), kFlashError,
                                   "Notifications for this document are still being sent; their progress is shown "
                                   "below");
  }
  if (!run->waitFinished(options_.answerWithin)) {
    renderer_.setFlash(ctx, kFlashSuccess,
                       "Sending " + std::to_string(run->messages()) + " message(s) to " +
                           std::to_string(run->targets()) +
                           " recipient(s) in the background; their progress is shown below");
    return ctx.response().Redirect(statusPath + std::string(kProgressAnchor));
  }

  const delivery::RunTally tally = run->tally();
  const std::string success = delivery::formatRunCounts(tally.successes, tally.announcementPosts);
  const std::string failure =
      delivery::formatRunCounts(tally.failures, tally.failedAnnouncementPosts);
  if (run->targets() == 0 && run->skipped() > 0) {
    renderer_.setFlash(ctx, kFlashSuccess,
                       "No pending recipients to notify (" + std::to_string(run->skipped()) +
                           " already acknowledged)");
  } else if (tally.successes.empty() && tally.announcementPosts.empty()) {
    renderer_.setFlash(ctx, kFlashSuccess, "No notifications were sent");
  } else {
    renderer_.setFlash(ctx, kFlashSuccess,
                       "Notifications delivered to " + std::to_string(tally.notified) + " recipient(s) via " + success);
  }
  if (!tally.failures.empty() || !tally.failedAnnouncementPosts.empty())
    renderer_.setFlash(ctx, kFlashError, failureFlash(tally, failure));
  ctx.response().Redirect(statusPath);
}

}  // namespace veridy::server
