#pragma once
// Trying the configured channels from the settings page. "Send test e-mail" sends a short
// message to the signed-in administrator's own address; "Test webhook" posts a short text into
// a chat room. Both use the notifiers a real delivery uses, built from the settings in force, but
// never the outbox: a test queues nothing and is not retried. The answer comes within the
// channel's own limit, in plain words with the channel's technical detail beneath.

#include "http/router.h"
#include "server/config_source.h"
#include "server/renderer.h"

namespace veridy::server {

class ChannelCheckArea {
 public:
  ChannelCheckArea(Renderer& renderer, ConfigSource config)
      : renderer_(renderer), config_(std::move(config)) {}

  void registerRoutes(http::RouteGroup& admin);

  // POST /admin/settings/test-email
  void handleAdminSettingsTestEmail(http::Context& ctx);
  // POST /admin/settings/test-webhook/:channel, the channel "slack" or "rocketchat"
  void handleAdminSettingsTestWebhook(http::Context& ctx);

 private:
  Renderer& renderer_;
  ConfigSource config_;
};

}  // namespace veridy::server
