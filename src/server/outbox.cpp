#include "server/outbox.h"

#include <optional>
#include <string>

#include "base/strings.h"
#include "base/uuid.h"
#include "notifier/notifier.h"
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

// Which failed rows "retry all failed" takes; an absent filter takes all.
struct RetryFilter {
  std::optional<std::string> documentID;
  std::optional<std::string> channel;
};

// None when a filter names something no row can have: a value that is no document id or no
// channel matches nothing, and never reaches a statement.
std::optional<RetryFilter> retryFilterFrom(http::Request& req) {
  RetryFilter filter;
  if (const std::string_view document = base::TrimSpace(req.FormValue("document"));
      !document.empty()) {
    filter.documentID = base::ParseUUID(document);
    if (!filter.documentID) return std::nullopt;
  }
  if (const std::string_view channel = base::TrimSpace(req.FormValue("channel"));
      !channel.empty()) {
    if (channel != notifier::kChannelEmail && channel != notifier::kChannelSlack &&
        channel != notifier::kChannelRocketChat) {
      return std::nullopt;
    }
    filter.channel = std::string(channel);
  }
  return filter;
}

}  // namespace

void OutboxArea::registerRoutes(http::RouteGroup& admin) {
  admin.Get("/settings/outbox", [this](http::Context& c) { handleAdminOutboxList(c); });
  admin.Post("/settings/outbox/retry-failed",
             [this](http::Context& c) { handleAdminOutboxRetryFailed(c); });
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
  if (page.Counts.Failed > 0) page.FailedDocuments = outbox_.failedDocuments();
  // A run is on its way only while some message is queued, being sent or waiting for a retry.
  if (page.Counts.Queued + page.Counts.Retrying > 0) page.Runs = outbox_.runsInProgress();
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

void OutboxArea::handleAdminOutboxRetryFailed(http::Context& ctx) {
  const std::optional<RetryFilter> filter = retryFilterFrom(ctx.request());
  const std::int64_t queued =
      filter ? outbox_.retryFailed(filter->documentID, filter->channel, base::Now()) : 0;
  if (queued == 0) {
    return renderer_.redirectFlash(ctx, returnPath(ctx), kFlashError,
                                   "No failed messages to retry");
  }
  queue_.wake();
  renderer_.redirectFlash(ctx, returnPath(ctx), kFlashSuccess,
                          std::to_string(queued) + " failed message(s) queued for delivery");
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
