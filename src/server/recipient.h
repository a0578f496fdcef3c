#pragma once
// The recipient's side: the document page behind a personal link, the acknowledgment and its
// signed receipt, the delivery of uploaded files and of the logo, the public key that checks
// receipts, and the public home page.

#include <optional>
#include <string>

#include "base/signing.h"
#include "delivery/link_builder.h"
#include "http/router.h"
#include "server/admin_session.h"
#include "server/config_source.h"
#include "server/links.h"
#include "server/renderer.h"
#include "store/activity.h"
#include "store/assignments.h"
#include "store/documents.h"
#include "store/users.h"
#include "tokens/tokens.h"

namespace veridy::server {

// What the recipient area reads and writes.
struct RecipientStores {
  store::Documents& documents;
  store::Users& users;
  store::Assignments& assignments;
  store::AccessLogs& accessLogs;
  store::Acknowledgments& acknowledgments;
};

class RecipientArea {
 public:
  RecipientArea(Renderer& renderer, RecipientStores stores, const tokens::Manager& tokens,
                const delivery::LinkBuilder& links, AdminSessions& admins, ConfigSource config,
                const base::SigningKey& signingKey)
      : renderer_(renderer),
        stores_(stores),
        tokens_(tokens),
        links_(links),
        admins_(admins),
        config_(std::move(config)),
        signingKey_(signingKey),
        publicKeyPem_(signingKey.publicKey().pem()) {}

  void registerRoutes(http::RouteGroup& root);

  void handleHome(http::Context& ctx);
  void handleDocumentView(http::Context& ctx);
  void handleDocumentAck(http::Context& ctx);
  void handleFileServe(http::Context& ctx);
  void handleReceipt(http::Context& ctx);
  void handleSigningKey(http::Context& ctx);
  void handleBrandingLogo(http::Context& ctx);
  void handleFavicon(http::Context& ctx);

  // Which document and recipient a personal link admits to.
  struct Authorization {
    // kTokenInvalid is the system's errTokenInvalid, kNotAssigned its errNotAssigned.
    enum Outcome { kAuthorized, kTokenInvalid, kNotAssigned } outcome = kTokenInvalid;
    db::Document document;
    std::optional<db::User> user;
    std::optional<base::Time> linkExpires;  // set when the token verified and can expire
  };
  // Throws HttpError 404 when neither the slug nor the token leads to an active document, and
  // the database failure when a lookup fails; otherwise the document is always set.
  Authorization authorizeDocumentRequest(const std::string& slug, const std::string& token);

 private:
  Renderer& renderer_;
  RecipientStores stores_;
  const tokens::Manager& tokens_;
  const delivery::LinkBuilder& links_;
  AdminSessions& admins_;
  ConfigSource config_;
  const base::SigningKey& signingKey_;
  const std::string publicKeyPem_;
};

}  // namespace veridy::server
