#pragma once
// "Notify All" and "Notify Pending": every chosen recipient of a document receives, over every
// configured channel, a message with their personal link. The messages enter the outbox in one
// transaction; the request makes the first attempts itself and reports them, and whatever
// failed for a passing reason is retried afterwards by the delivery queue.

#include <map>
#include <string>

#include "db/models.h"
#include "http/router.h"
#include "server/link_builder.h"
#include "scheduler/reminders.h"
#include "server/notify_services.h"
#include "server/renderer.h"
#include "store/activity.h"
#include "store/assignments.h"
#include "store/documents.h"
#include "store/outbox.h"
#include "tokens/tokens.h"

namespace veridy::server {

// What a sending run reads and writes.
struct NotifyStores {
  store::Documents& documents;
  store::Assignments& assignments;
  store::Acknowledgments& acknowledgments;
  store::Outbox& outbox;
};

class NotifyArea {
 public:
  NotifyArea(Renderer& renderer, NotifyStores stores, NotifyServices& services, const tokens::Manager& tokens,
             const LinkBuilder& links)
      : renderer_(renderer), stores_(stores), services_(services), tokens_(tokens), links_(links) {}

  void registerRoutes(http::RouteGroup& admin);

  void handleAdminDocumentNotify(http::Context& ctx);

  // The background service "reminders": queues the automatic reminders that fall due, over the
  // same channels and with the same personal links as "Notify Pending".
  std::shared_ptr<app::Service> reminderService();

 private:
  Renderer& renderer_;
  NotifyStores stores_;
  NotifyServices& services_;
  const tokens::Manager& tokens_;
  const LinkBuilder& links_;
  std::shared_ptr<scheduler::Reminders> reminders_;
};

// "Email (3), Slack (2)": the counts by display name in byte order of the names; "none" when
// there are none.
std::string formatChannelCounts(const std::map<std::string, std::int64_t>& counts);

// How log lines name a recipient: the name, else the address, else the id.
std::string userLabel(const db::User& user);

}  // namespace veridy::server
