#pragma once
// GET /metrics: the service's metrics in the Prometheus text format, only for the clients the
// configuration names: an address or CIDR range in metrics_allow (the client address as the
// trusted-proxy rule finds it, so a proxy never lends its own address to the public), the bearer
// token metrics_token, or both, when both are set. Not registered at all otherwise.

#include <memory>
#include <string>

#include "config/config.h"
#include "http/client_address.h"
#include "http/router.h"
#include "metrics/metrics.h"

namespace veridy::server {

class MetricsArea {
 public:
  // Throws base::Error naming a metrics_allow entry that is neither an address nor a range.
  MetricsArea(std::shared_ptr<metrics::Metrics> metrics, const config::Config& cfg);

  void registerRoutes(http::RouteGroup& root);
  void handleMetrics(http::Context& ctx);

 private:
  std::shared_ptr<metrics::Metrics> metrics_;
  http::TrustedProxies allowed_;  // empty: any address
  std::string token_;             // empty: no token asked for
};

}  // namespace veridy::server
