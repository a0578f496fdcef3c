#include "server/outbox.h"

#include "server/lookups.h"
#include "server/pages/outbox.h"

namespace veridy::server {

namespace {

constexpr std::string_view kOutboxPath = "/admin/settings/outbox";

// Back to the page the form was posted from.
std::string returnPath(http::Context& ctx) {
  const pages::Listing back =
      pages::Listing::FromQuery(std::string(kOutboxPath), "", ctx.request().FormValue("page"), "");
  return back.url(back.Page);
}

}  // namespace

void OutboxArea::registerRoutes(http::RouteGroup& admin) {
  admin.Get("/settings/outbox", [this](http::Context& c) { handleAdminOutboxList(c); });
  admin.Post("/settings/outbox/:id/retry", [this](http::Context& c) { handleAdminOutboxRetry(c); });
  admin.Post("/settings/outbox/:id/discard",
             [this](http::Context& c) { handleAdminOutboxDiscard(c); });
}

void OutboxArea::handleAdminOutboxList(http::Context& ctx) {
  pages::OutboxPage page;
  page.List =
      pages::Listing::FromQuery(std::string(kOutboxPath), "", ctx.request().Query("page"), "");
  page.Counts = outbox_.counts();
  page.List.Total = page.Counts.Queued + page.Counts.Retrying + page.Counts.Failed;
  // Deliveries shrink the list while it is read: a page beyond the end shows the last one.
  page.List.clampPage();
  page.Rows = outbox_.list(pages::Listing::kPageSize, page.List.offset());
  renderer_.render(ctx, 200, page);
}

void OutboxArea::handleAdminOutboxRetry(http::Context& ctx) {
  const std::string id = idParam(ctx);
  if (!outbox_.retryNow(id, base::Now())) {
    return renderer_.redirectFlash(ctx, returnPath(ctx), kFlashError,
                                   "Message not found or already being delivered");
  }
  queue_.wake();
  renderer_.redirectFlash(ctx, returnPath(ctx), kFlashSuccess, "Message queued for delivery");
}

void OutboxArea::handleAdminOutboxDiscard(http::Context& ctx) {
  const std::string id = idParam(ctx);
  if (!outbox_.discard(id)) {
    return renderer_.redirectFlash(ctx, returnPath(ctx), kFlashError,
                                   "Message not found or already being delivered");
  }
  renderer_.redirectFlash(ctx, returnPath(ctx), kFlashSuccess, "Message discarded");
}

}  // namespace veridy::server
