#pragma once
// The recipient's side: the document page behind a personal link, the acknowledgment and its
// signed receipt, the delivery of uploaded files and of the logo, the public key that checks
// receipts, and the public home page.

#include <optional>
#include <string>

#include "base/signing.h"
#include "delivery/delivery.h"
#include "delivery/link_builder.h"
#include "http/error_handler.h"
#include "http/router.h"
#include "server/admin_session.h"
#include "server/config_source.h"
#include "server/links.h"
#include "server/pages/recipient.h"
#include "server/renderer.h"
#include "store/activity.h"
#include "store/assignments.h"
#include "store/deadlines.h"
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
  store::FileOpenings& fileOpenings;
  store::Acknowledgments& acknowledgments;
  store::Deadlines& deadlines;
};

class RecipientArea {
 public:
  RecipientArea(Renderer& renderer, RecipientStores stores, const tokens::Manager& tokens,
                delivery::Delivery& delivery, AdminSessions& admins, ConfigSource config,
                const base::SigningKey& signingKey)
      : renderer_(renderer),
        stores_(stores),
        tokens_(tokens),
        links_(delivery.links()),
        delivery_(delivery),
        admins_(admins),
        config_(std::move(config)),
        signingKey_(signingKey),
        publicKeyPem_(signingKey.publicKey().pem()) {}

  void registerRoutes(http::RouteGroup& root);

  void handleHome(http::Context& ctx);
  void handleDocumentView(http::Context& ctx);
  void handleDocumentAck(http::Context& ctx);
  // "Send me a new link": a fresh personal link to the address on file of the recipient an
  // authentic (expired) link names.
  void handleRenewal(http::Context& ctx);
  void handleFileServe(http::Context& ctx);
  void handleReceipt(http::Context& ctx);
  void handleSigningKey(http::Context& ctx);
  void handleBrandingLogo(http::Context& ctx);
  void handleFavicon(http::Context& ctx);

  // Whether an error on this path is the recipient's to read: everything outside the back
  // office and the machine-facing paths.
  static bool ownsErrorsOf(std::string_view path);
  // The error as a page in the recipient's layout, with the answer's status and text.
  void renderError(http::Context& ctx, const http::ErrorAnswer& answer);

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
  // The document page as it stands now for an authorized request.
  pages::DocumentViewPage viewPage(Authorization auth, const std::string& token, bool preview);
  // Offers a new link on the invalid-link page when the link is authentic but expired and a new
  // one can be sent to its recipient.
  void offerRenewal(pages::DocumentInvalidTokenPage& page, const std::string& token);
  // Sends a new link when everything allows it; what happened, for the log.
  std::string renew(const tokens::TokenData& data);

  Renderer& renderer_;
  RecipientStores stores_;
  const tokens::Manager& tokens_;
  const delivery::LinkBuilder& links_;
  delivery::Delivery& delivery_;
  AdminSessions& admins_;
  ConfigSource config_;
  const base::SigningKey& signingKey_;
  const std::string publicKeyPem_;
};

}  // namespace veridy::server
