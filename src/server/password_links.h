#pragma once
// Password links for administrators: "Forgot password?" on the sign-in page mails a link to a
// known administrator's own address, and the page such a link (or an invitation) opens lets
// the administrator choose a password. Every link works once: choosing a password voids it.

#include <string>

#include "delivery/delivery.h"
#include "http/router.h"
#include "server/admin_session.h"
#include "server/config_source.h"
#include "server/renderer.h"
#include "store/admins.h"
#include "tokens/account_links.h"

namespace veridy::server {

class PasswordLinksArea {
 public:
  PasswordLinksArea(Renderer& renderer, AdminSessions& sessions, store::Admins& admins,
                    delivery::Delivery& delivery, const tokens::AccountLinks& links,
                    ConfigSource config)
      : renderer_(renderer),
        sessions_(sessions),
        admins_(admins),
        delivery_(delivery),
        links_(links),
        config_(std::move(config)) {}

  // Registers the routes, which need no signed-in administrator; the forms pass `csrfField`.
  void registerRoutes(http::RouteGroup& admin, const http::Handler& csrfField);

  // Whether "Forgot password?" can send a link: e-mail is configured, and so is the base URL.
  // The link is never made from the address an anonymous request names (its Host header), which
  // would let anyone have a working link mailed to an address of their own choosing.
  bool resetAvailable() const;

  void handleForgotPasswordForm(http::Context& ctx);
  void handleForgotPasswordSubmit(http::Context& ctx);
  void handleSetPasswordForm(http::Context& ctx);
  void handleSetPasswordSubmit(http::Context& ctx);

 private:
  Renderer& renderer_;
  AdminSessions& sessions_;
  store::Admins& admins_;
  delivery::Delivery& delivery_;
  const tokens::AccountLinks& links_;
  ConfigSource config_;
};

}  // namespace veridy::server
