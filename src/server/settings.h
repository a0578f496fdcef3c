#pragma once
// The settings page: the runtime settings laid over the configuration file (applied at once:
// the configuration is reloaded and the notification services rebuilt), the administrator
// accounts, and the logo of the page headers.

#include "app/app.h"
#include "delivery/delivery.h"
#include "http/router.h"
#include "server/notify_services.h"
#include "server/renderer.h"
#include "store/admins.h"
#include "store/settings.h"

namespace veridy::server {

class SettingsArea {
 public:
  // `delivery` sends a new administrator's invitation.
  SettingsArea(Renderer& renderer, store::Settings& settings, store::Admins& admins,
               app::App& application, NotifyServices& services, delivery::Delivery& delivery)
      : renderer_(renderer),
        settings_(settings),
        admins_(admins),
        app_(application),
        services_(services),
        delivery_(delivery) {}

  void registerRoutes(http::RouteGroup& admin);

  void handleAdminSettingsForm(http::Context& ctx);
  void handleAdminSettingsSubmit(http::Context& ctx);
  void handleAdminSettingsAdminCreate(http::Context& ctx);
  void handleAdminSettingsAdminDelete(http::Context& ctx);
  void handleAdminBrandingUpload(http::Context& ctx);

 private:
  // Publishes a new configuration snapshot from the stored settings.
  void reloadSettings();

  Renderer& renderer_;
  store::Settings& settings_;
  store::Admins& admins_;
  app::App& app_;
  NotifyServices& services_;
  delivery::Delivery& delivery_;
};

}  // namespace veridy::server
