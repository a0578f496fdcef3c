#pragma once
// The outbox page under Settings: the messages not yet accepted by their channel (queued,
// retrying, failed), a page at a time, with "retry now" and "discard" for each, and "retry all
// failed" for the whole lot, or one document's or one channel's share of it.

#include "delivery/outbox_queue.h"
#include "http/router.h"
#include "server/renderer.h"
#include "store/outbox.h"

namespace veridy::server {

class OutboxArea {
 public:
  OutboxArea(Renderer& renderer, store::Outbox& outbox, delivery::OutboxQueue& queue)
      : renderer_(renderer), outbox_(outbox), queue_(queue) {}

  void registerRoutes(http::RouteGroup& admin);

  void handleAdminOutboxList(http::Context& ctx);
  void handleAdminOutboxRetry(http::Context& ctx);
  void handleAdminOutboxRetryFailed(http::Context& ctx);
  void handleAdminOutboxDiscard(http::Context& ctx);

 private:
  Renderer& renderer_;
  store::Outbox& outbox_;
  delivery::OutboxQueue& queue_;
};

}  // namespace veridy::server
