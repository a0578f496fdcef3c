#include "server/server.h"

#include <unistd.h>

#include <cstdio>
#include <thread>

#include "base/log.h"
#include "base/password.h"
#include "base/strings.h"
#include "http/access_log.h"
#include "http/compression.h"
#include "http/error_handler.h"
#include "http/rate_limiter.h"
#include "http/recover.h"
#include "http/request_id.h"
#include "http/security_headers.h"
#include "http/static_files.h"
#include "web/embedded_fs.h"
#include "web/template_engine.h"

namespace veridy::server {

namespace {

constexpr std::uint64_t kBodyLimitSlack = 1024 * 1024;
constexpr auto kSessionLifetime = std::chrono::hours(12);

std::shared_ptr<const http::FileTree> assetTree() {
  auto tree = std::make_shared<http::FileTree>();
  const web::FileTree& assets = web::AssetsFS();
  for (const std::string_view path : assets.Files()) {
    (*tree)[std::string(path)] = assets.Open(path).data;
  }
  return tree;
}

}  // namespace

const std::string& dummyPasswordHash() {
  static const std::string hash = base::HashPassword("veridy-timing-equaliser");
  return hash;
}

Server::Server(app::App* application, std::string version)
    : app_(*application), version_(std::move(version)) {}

Server::~Server() = default;

std::unique_ptr<Server> Server::New(app::App* application, std::string version) {
  if (application == nullptr) throw base::Error("app is nil");
  std::unique_ptr<Server> s(new Server(application, std::move(version)));
  const auto cfg = application->Config();
  s->templates_ = web::NewTemplateEngine();
  s->bodyLimit_ = static_cast<std::uint64_t>(cfg->MaxUploadSize) + kBodyLimitSlack;
  s->secureCookies_ = base::AsciiStartsWithFold(cfg->BaseURL, "https://");

  http::SessionOptions sessionOptions;
  sessionOptions.cookieName = std::string(kSessionCookie);
  sessionOptions.lifetime = kSessionLifetime;
  sessionOptions.path = "/";
  sessionOptions.httpOnly = true;
  sessionOptions.secure = s->secureCookies_;
  sessionOptions.sameSite = http::SameSite::kStrict;
  s->sessions_ = std::make_shared<http::SessionStore>(sessionOptions);
  s->csrfTokens_ = std::make_shared<http::CsrfStore>(kSessionLifetime);

  http::ServerOptions options;
  options.bodyLimit = s->bodyLimit_;
  options.tempDir = cfg->DataDir;
  // Answers the frame writes before any step runs carry the same headers as every other.
  options.statusHeaders = {{"X-Content-Type-Options", "nosniff"},
                           {"X-Frame-Options", "DENY"},
                           {"Referrer-Policy", "strict-origin-when-cross-origin"}};
  options.statusRequestIdHeader = "X-Request-ID";
  // The embedded assets come from memory and never block: no need for a worker thread.
  options.inlinePrefixes = {"/assets/"};
  s->httpServer_ = std::make_unique<http::Server>(options, s->router_);

  dummyPasswordHash();
  s->configureMiddleware();
  s->registerRoutes();
  return s;
}

void Server::configureMiddleware() {
  router_.SetErrorHandler(http::DefaultErrorHandler);
  router_.Use(http::Recover());
  router_.Use(http::RequestId());
  router_.Use(http::AccessLog());
  router_.Use(http::SecurityHeaders());
  router_.Use(http::Compression());

  http::RateLimitOptions signIn;
  signIn.max = 10;
  signIn.window = std::chrono::seconds(900);
  signIn.methods = {"POST"};
  signIn.skipSuccessful = true;
  signIn.limitMessage = "Too many login attempts. Please try again later.";
  router_.Use("/admin/login", http::RateLimiter(signIn));

  http::StaticOptions assets;
  assets.prefix = "/assets";
  assets.cacheControl = "public, max-age=86400";
  router_.Use("/assets", http::StaticFiles(assetTree(), assets));

  http::RateLimitOptions documents;
  documents.max = 60;
  documents.window = std::chrono::seconds(60);
  documents.limitMessage = "Too Many Requests";
  router_.Use("/doc", http::RateLimiter(documents));
}

void Server::registerRoutes() {
  router_.Get("/health", [this](http::Context& c) { handleHealthCheck(c); });
  router_.Get("/", [this](http::Context& c) { handleHome(c); });
  router_.Get("/doc/:slug", [this](http::Context& c) { handleDocumentView(c); });
  router_.Post("/doc/:slug/ack", [this](http::Context& c) { handleDocumentAck(c); });
  router_.Get("/f/:slug", [this](http::Context& c) { handleFileServe(c); });
  router_.Get("/branding/logo", [this](http::Context& c) { handleBrandingLogo(c); });

  http::CsrfOptions csrf;
  csrf.cookieName = std::string(kCsrfCookie);
  csrf.fieldName = "csrf_token";
  csrf.localName = "csrf_token";
  csrf.secure = secureCookies_;
  auto admin = router_.Group("/admin");
  admin.Use(http::CsrfCheck(csrfTokens_, csrf));
  const auto guard = [this](http::Context& c) { requireAdmin(c); };
  admin.Get("/login", [this](http::Context& c) { handleAdminLoginForm(c); });
  admin.Post("/login", [this](http::Context& c) { handleAdminLoginSubmit(c); });
  admin.Post("/logout", guard, [this](http::Context& c) { handleAdminLogout(c); });
  admin.Use(guard);
  admin.Get("/password", [this](http::Context& c) { handleAdminPasswordForm(c); });
  admin.Post("/password", [this](http::Context& c) { handleAdminPasswordSubmit(c); });
  registerOverviewRoutes(admin);
  registerUserRoutes(admin);
  registerDocumentRoutes(admin);
  registerAssignmentRoutes(admin);
}

void Server::Start() {
  std::lock_guard lock(lifecycleMu_);
  if (lifecycle_ != Lifecycle::kIdle) return;
  httpServer_->Listen(app_.Config()->ListenAddr);
  lifecycle_ = Lifecycle::kServing;
}

void Server::Listen() {
  Start();
  {
    std::lock_guard lock(lifecycleMu_);
    if (lifecycle_ != Lifecycle::kServing) return;
  }
  const std::string banner = "\n  Veridy " + version_ + "\n  listening on " + app_.Config()->ListenAddr +
                             " (port " + std::to_string(port()) + ") · " +
                             std::to_string(router_.handlerCount()) + " handlers · pid " +
                             std::to_string(::getpid()) + "\n\n";
  std::fwrite(banner.data(), 1, banner.size(), stdout);
  std::fflush(stdout);
  httpServer_->Wait();
}

std::uint16_t Server::port() const { return httpServer_->port(); }

void Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  {
    std::lock_guard lock(lifecycleMu_);
    const bool serving = lifecycle_ == Lifecycle::kServing;
    lifecycle_ = Lifecycle::kStopped;
    if (!serving) return;
  }
  try {
    httpServer_->Shutdown(deadline);
  } catch (...) {
    app_.DB().interruptAll();
    throw;
  }
}

void Server::handleHealthCheck(http::Context& ctx) {
  nlohmann::json body;
  body["version"] = version_;
  if (app_.DB().ping()) {
    body["status"] = "healthy";
    ctx.response().SetStatus(200);
  } else {
    body["error"] = "database unavailable";
    body["status"] = "unhealthy";
    ctx.response().SetStatus(503);
  }
  ctx.response().Json(body.dump());
}

}  // namespace veridy::server
