#pragma once
// The web server of the service: the HTTP application with its middleware and route table,
// the admin session store, and the page handlers, one file per area.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "db/models.h"
#include "http/context.h"
#include "http/csrf.h"
#include "http/router.h"
#include "http/server.h"
#include "http/session.h"

namespace veridy::web {
class TemplateEngine;
}

namespace veridy::server {

inline constexpr std::string_view kSessionCookie = "veridy_session";
inline constexpr std::string_view kCsrfCookie = "veridy_csrf";
inline constexpr std::string_view kFlashSuccess = "flash_success";
inline constexpr std::string_view kFlashError = "flash_error";

// A purge found its row no longer archived (restored or deleted meanwhile); rolls it back.
class errNoLongerArchived final : public base::Error {  // NOLINT(readability-identifier-naming)
 public:
  errNoLongerArchived() : base::Error("item is no longer archived") {}
};

// Raised by currentAdmin when the session names no administrator.
class NotAuthenticated : public base::Error {
 public:
  NotAuthenticated() : base::Error("not authenticated") {}
};

class Server {
 public:
  // Builds the HTTP application, session store, middleware and routes. Throws on failure.
  static std::unique_ptr<Server> New(app::App* application, std::string version);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts serving on the current configuration's listen address and blocks until the server
  // stops. Throws the serving error (address in use, ...).
  void Listen();
  // Starts serving in the background; for tests and the benchmark (port 0 picks a free port).
  void Start();
  std::uint16_t port() const;
  // Stops accepting, lets open requests finish until the deadline, then cuts them off and
  // interrupts their database statements. Throws when the deadline passed.
  void Shutdown(std::chrono::steady_clock::time_point deadline);

  const std::string& Version() const { return version_; }

  // ---- sessions, flash and rendering (shared by every handler) ----
  db::Admin currentAdmin(http::Context& ctx);
  void setAdminSession(http::Context& ctx, const db::Admin& admin, std::string_view flashKey,
                       std::string_view flashValue);
  void clearSession(http::Context& ctx);
  void requireAdmin(http::Context& ctx);
  void render(http::Context& ctx, int status, std::string_view templateName,
              const nlohmann::json& data);
  void setFlash(http::Context& ctx, std::string_view key, std::string_view value);
  std::pair<std::string, std::string> consumeFlashes(http::Context& ctx);
  void redirectFlash(http::Context& ctx, std::string_view location, std::string_view key,
                     std::string_view message);
  // The link from a document page to its content: the link target, or the file route with the
  // token made absolute; empty when there is none.
  std::string documentAccessLink(http::Context& ctx, const db::Document* document,
                                 std::string_view token);
  std::string requestHost(http::Context& ctx) const;

 private:
  Server(app::App* application, std::string version);
  void configureMiddleware();
  void registerRoutes();

  // ---- handlers ----
  void handleHealthCheck(http::Context& ctx);
  void handleHome(http::Context& ctx);

  // recipient side (recipient.cpp)
  struct Authorization {
    enum Outcome { kAuthorized, kTokenInvalid, kNotAssigned } outcome = kTokenInvalid;
    std::optional<db::Document> document;
    std::optional<db::User> user;
  };
  // Which document and recipient a personal link admits to. Throws HttpError 404 when neither
  // the slug nor the token leads to an active document, "document lookup: ..." on a database
  // failure; otherwise the document is always set.
  Authorization authorizeDocumentRequest(const std::string& slug, const std::string& token);
  void handleDocumentView(http::Context& ctx);
  void handleDocumentAck(http::Context& ctx);
  void handleFileServe(http::Context& ctx);
  void handleBrandingLogo(http::Context& ctx);

  // The route groups of the back office, one per area file, registered behind the guard.
  void registerUserRoutes(http::RouteGroup& admin);
  void registerDocumentRoutes(http::RouteGroup& admin);
  void registerAssignmentRoutes(http::RouteGroup& admin);
  void registerOverviewRoutes(http::RouteGroup& admin);

  // ---- lookups shared by the areas (lookups.cpp) ----
  // The path parameter "id" as a canonical UUID; throws HttpError 404 when it is not one.
  std::string idParam(http::Context& ctx);
  db::Document findDocumentByParam(http::Context& ctx);          // active only
  db::Document findArchivedDocumentByParam(http::Context& ctx);  // archived only
  db::Document findAnyDocumentByParam(http::Context& ctx);
  db::User findUserByParam(http::Context& ctx);                  // active only
  db::User findArchivedUserByParam(http::Context& ctx);          // archived only
  bool slugExists(const std::string& slug, const std::string& excludeID);

  // users (admin_users.cpp)
  void handleAdminUsersList(http::Context& ctx);
  void handleAdminUserNewForm(http::Context& ctx);
  void handleAdminUserCreate(http::Context& ctx);
  void handleAdminUserEditForm(http::Context& ctx);
  void handleAdminUserUpdate(http::Context& ctx);
  void handleAdminUserArchive(http::Context& ctx);
  void handleAdminUserRestore(http::Context& ctx);
  void handleAdminUserPurge(http::Context& ctx);

  // documents (admin_documents.cpp, summaries.cpp)
  void handleAdminDocumentsList(http::Context& ctx);
  void handleAdminDocumentNewForm(http::Context& ctx);
  void handleAdminDocumentCreate(http::Context& ctx);
  void handleAdminDocumentEditForm(http::Context& ctx);
  void handleAdminDocumentUpdate(http::Context& ctx);
  void handleAdminDocumentArchive(http::Context& ctx);
  void handleAdminDocumentRestore(http::Context& ctx);
  void handleAdminDocumentPurge(http::Context& ctx);

  // assignments and status (admin_assignments.cpp)
  void handleAdminDocumentAssignForm(http::Context& ctx);
  void handleAdminDocumentAssignSubmit(http::Context& ctx);
  void handleAdminDocumentStatus(http::Context& ctx);
  // A fresh personal link for the recipient, or "" when no token can be issued.
  std::string magicLink(http::Context& ctx, const db::Document& doc, const std::string& userID);

  // dashboard and archive (admin_archive.cpp)
  void handleAdminDashboard(http::Context& ctx);
  void handleAdminArchiveList(http::Context& ctx);

  // sign-in, setup, sign-out, password
  bool needsSetup();
  void renderLoginError(http::Context& ctx, std::string_view email, std::string_view message);
  void handleAdminLoginForm(http::Context& ctx);
  void handleAdminLoginSubmit(http::Context& ctx);
  void bootstrapFirstAdmin(http::Context& ctx, const std::string& email, const std::string& password);
  void handleAdminLogout(http::Context& ctx);
  void handleAdminPasswordForm(http::Context& ctx);
  void handleAdminPasswordSubmit(http::Context& ctx);

  app::App& app_;
  std::string version_;
  std::unique_ptr<web::TemplateEngine> templates_;
  http::Router router_;
  std::unique_ptr<http::Server> httpServer_;
  std::shared_ptr<http::SessionStore> sessions_;
  std::shared_ptr<http::CsrfStore> csrfTokens_;
  bool secureCookies_ = false;
  std::uint64_t bodyLimit_ = 0;
  // A stop signal can arrive before the serving thread got to Listen; then Listen must not
  // start at all.
  std::mutex lifecycleMu_;
  enum class Lifecycle { kIdle, kServing, kStopped } lifecycle_ = Lifecycle::kIdle;
};

// The display name of a notification channel ("email" → "Email", ...).
std::string prettyChannelName(std::string_view channel);

// The bcrypt hash that sign-ins with an unknown address are checked against, so that they take
// as long as a wrong password.
const std::string& dummyPasswordHash();

}  // namespace veridy::server
