#pragma once
// "Notify All" and "Notify Pending": the form, the lookups and the answer. The run itself (who,
// links, messages, the outbox, the first attempts) belongs to the delivery wing; the request
// waits a few seconds for it and answers with its outcome, or, when the run takes longer,
// with how many messages are on their way and the page that shows their progress.

#include <chrono>

#include "delivery/notification_run.h"
#include "http/router.h"
#include "server/config_source.h"
#include "server/notify_services.h"
#include "server/renderer.h"
#include "store/activity.h"
#include "store/assignments.h"
#include "store/deadlines.h"
#include "store/documents.h"

namespace veridy::server {

// What a sending run reads.
struct NotifyStores {
  store::Documents& documents;
  store::Assignments& assignments;
  store::Acknowledgments& acknowledgments;
  store::Deadlines& deadlines;
};

struct NotifyOptions {
  // How long the request waits for a run's first attempts before it answers with the run's
  // progress instead of its outcome.
  std::chrono::milliseconds answerWithin = std::chrono::seconds(5);
};

class NotifyArea {
 public:
  NotifyArea(Renderer& renderer, NotifyStores stores, NotifyServices& services, ConfigSource config,
             NotifyOptions options = {})
      : renderer_(renderer),
        stores_(stores),
        services_(services),
        config_(std::move(config)),
        options_(options) {}

  void registerRoutes(http::RouteGroup& admin);

  void handleAdminDocumentNotify(http::Context& ctx);

 private:
  Renderer& renderer_;
  NotifyStores stores_;
  NotifyServices& services_;
  ConfigSource config_;
  NotifyOptions options_;
};

}  // namespace veridy::server
