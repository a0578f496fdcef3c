/*
 * Serves the metrics scrape behind up to two gates. The constructor parses the address list once;
 * each request then meets the address check before the token check, so a client outside a
 * configured list gets 403 whatever token it sends.
 */
#include "server/metrics_area.h"

#include "base/crypto.h"
#include "base/error.h"
#include "base/strings.h"
#include "http/http_error.h"

namespace veridy::server {

MetricsArea::MetricsArea(std::shared_ptr<metrics::Metrics> metrics, const config::Config& cfg)
    : metrics_(std::move(metrics)), token_(cfg.MetricsToken) {
  try {
    allowed_ = http::TrustedProxies::Parse(cfg.MetricsAllow);
  } catch (const std::exception&) {
    base::RethrowWrapped("metrics_allow");
  }
}

void MetricsArea::registerRoutes(http::RouteGroup& root) {
  root.Get("/metrics", [this](http::Context& c) { handleMetrics(c); });
}

void MetricsArea::handleMetrics(http::Context& ctx) {
  const http::Request& req = ctx.request();
  if (!allowed_.empty() && !allowed_.Trusts(req.clientAddress()))
    throw http::HttpError(403, "Forbidden");
  if (!token_.empty()) {
    const std::string_view auth = req.Header("Authorization");
    constexpr std::string_view kScheme = "Bearer ";
    // The strict comparison wants at least one character after the scheme: a bare "Bearer " is
    // refused, and substr below runs only on a long enough value.
    const bool bearer = auth.size() > kScheme.size() && base::AsciiStartsWithFold(auth, kScheme);
    // The constant-time comparison keeps response timing from revealing how much of a guess
    // matched.
    if (!bearer || !base::ConstantTimeEqual(base::TrimSpace(auth.substr(kScheme.size())), token_)) {
      ctx.response().Set("WWW-Authenticate", "Bearer realm=\"metrics\"");
      throw http::HttpError(401, "Unauthorized");
    }
  }
  ctx.response().Set("Cache-Control", "no-store");
  ctx.response().SetStatus(200);
  ctx.response().Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  ctx.response().SetBody(metrics_->Scrape());
}

}  // namespace veridy::server
