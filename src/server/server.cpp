#include "server/server.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "delivery/delivery.h"
#include "http/access_log.h"
#include "http/compression.h"
#include "http/csrf.h"
#include "base/log.h"
#include "http/error_handler.h"
#include "http/rate_limiter.h"
#include "http/recover.h"
#include "http/request_id.h"
#include "http/router.h"
#include "http/security_headers.h"
#include "http/server.h"
#include "http/session.h"
#include "http/static_files.h"
#include "server/admin_session.h"
#include "server/assignments.h"
#include "server/channel_check.h"
#include "server/documents.h"
#include "server/exports.h"
#include "server/groups.h"
#include "server/links.h"
#include "server/metrics_area.h"
#include "server/notify.h"
#include "server/notify_services.h"
#include "server/outbox.h"
#include "server/overview.h"
#include "server/password_links.h"
#include "server/pages/overview.h"
#include "server/recipient.h"
#include "server/renderer.h"
#include "server/settings.h"
#include "server/sign_in.h"
#include "server/user_import.h"
#include "server/users.h"
#include "store/stores.h"
#include "web/embedded_fs.h"

namespace veridy::server {

namespace {

constexpr std::string_view kSessionCookie = "veridy_session";
constexpr std::string_view kCsrfCookie = "veridy_csrf";
constexpr std::uint64_t kBodyLimitSlack = std::uint64_t{1024} * 1024;
constexpr auto kSessionLifetime = std::chrono::hours(12);

// The recipient's limits (README, "Limits"): per minute, and per hour for new links.
constexpr std::size_t kRecipientRequestsPerAddress = 1200;
constexpr std::size_t kRecipientRequestsPerLink = 30;
constexpr std::size_t kRenewalsPerAddress = 20;
constexpr std::size_t kRenewalsPerRecipient = 3;
// "Forgot password?", per hour.
constexpr std::size_t kResetRequestsPerClient = 10;
constexpr std::size_t kResetRequestsPerAddress = 3;

std::shared_ptr<const http::FileTree> assetTree() {
  auto tree = std::make_shared<http::FileTree>();
  const web::FileTree& assets = web::AssetsFS();
  for (const std::string_view path : assets.Files()) {
    (*tree)[std::string(path)] = assets.Open(path).data;
  }
  return tree;
}

// Request bodies, form files and exports being written wait here, and import files between
// their preview and confirm; whatever a killed process left behind is removed at start (the
// sessions that could confirm an import went with it).
std::filesystem::path spoolDirOf(const std::string& dataDir) { return std::filesystem::path(dataDir) / "tmp"; }

std::filesystem::path prepareSpoolDir(const std::string& dataDir) {
  const std::filesystem::path dir = spoolDirOf(dataDir);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) throw base::Error(base::Wrap("create spool directory", ec.message()));
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::error_code ignored;
    std::filesystem::remove_all(entry.path(), ignored);
  }
  return dir;
}

bool isSafeMethod(std::string_view m) { return m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE"; }

// "/admin/login" and "/admin/login/" in any letter case.
bool isPath(std::string_view path, std::string_view want) {
  if (path.size() == want.size() + 1 && path.back() == '/') path.remove_suffix(1);
  return base::AsciiEqualFold(path, want);
}

std::shared_ptr<http::SessionStore> newSessionStore(bool secureCookies) {
  http::SessionOptions options;
  options.cookieName = std::string(kSessionCookie);
  options.lifetime = kSessionLifetime;
  options.path = "/";
  options.httpOnly = true;
  options.secure = secureCookies;
  options.sameSite = http::SameSite::kStrict;
  return std::make_shared<http::SessionStore>(options);
}

http::CsrfOptions csrfOptions(bool secureCookies) {
  http::CsrfOptions csrf;
  csrf.cookieName = std::string(kCsrfCookie);
  csrf.fieldName = "csrf_token";
  csrf.localName = "csrf_token";
  csrf.secure = secureCookies;
  return csrf;
}

}  // namespace

// Everything the server builds once, in construction order: what an area receives is built
// before it.
struct Server::Parts {
  Parts(app::App& app, const std::string& version)
      : config([&app] { return app.Config(); }),
        secureCookies(base::AsciiStartsWithFold(app.Config()->BaseURL, "https://")),
        bodyLimit(static_cast<std::uint64_t>(app.Config()->MaxUploadSize) + kBodyLimitSlack),
        stores(app.DB()),
        sessions(newSessionStore(secureCookies)),
        csrfTokens(std::make_shared<http::CsrfStore>(kSessionLifetime)),
        csrf(std::make_shared<const http::CsrfCheck>(csrfTokens, csrfOptions(secureCookies))),
        renderer(sessions, version, config),
        adminSessions(sessions, stores.admins),
        delivery(config, app.DBHandle(), app.TokenManager(), app.AccountLinks()),
        notifyServices(config, app.DBHandle(), delivery),
        passwordLinks(renderer, adminSessions, stores.admins, delivery, app.AccountLinks(), config),
        signIn(renderer, adminSessions, stores.admins, app.SetupCode(),
               [links = &passwordLinks] { return links->resetAvailable(); }),
        documents(renderer, stores.documents, stores.deadlines, config),
        users(renderer, stores.users, stores.groups),
        userImport(renderer, sessions, app.DB(), config, spoolDirOf(app.Config()->DataDir)),
        groups(renderer, stores.groups, stores.users),
        assignments(renderer, stores.documents, stores.users, stores.assignments, stores.deadlines,
                    stores.groups, stores.outbox, delivery.links(), delivery.channels(), delivery.reminders()),
        overview(renderer, stores),
        recipient(renderer,
                  {stores.documents, stores.users, stores.assignments, stores.accessLogs,
                   stores.fileOpenings, stores.acknowledgments, stores.deadlines},
                  app.TokenManager(), delivery, adminSessions, config, app.SigningKey()),
        notify(renderer,
               {stores.documents, stores.assignments, stores.acknowledgments, stores.deadlines},
               notifyServices, config),
        settings(renderer, stores.settings, stores.admins, app, notifyServices, delivery),
        channelCheck(renderer, config),
        exports(renderer, stores.documents, stores.users, stores.evidence,
                spoolDirOf(app.Config()->DataDir), config),
        outbox(renderer, stores.outbox, delivery.queue()) {
    if (app.Config()->MetricsEnabled()) {
      metrics = std::make_shared<metrics::Metrics>();
      metricsArea = std::make_unique<MetricsArea>(metrics, *app.Config());
    }
  }

  // Only the back office takes bodies of any size, and only from a browser that holds a valid
  // CSRF cookie and, past the sign-in page, a signed-in session: everyone else's body is never
  // read (the steps then refuse the request as they would anyway) or stays within the small
  // form limit. What the steps decide later does not depend on this; it only keeps bodies from
  // costing memory, disk and time before anyone is known.
  http::BodyPlan planBody(const http::Request& req) const {
    const std::uint64_t formLimit = http::FormLimits{}.maxUrlEncodedBytes;
    if (!base::AsciiStartsWithFold(req.path(), "/admin")) return {.read = true, .limit = formLimit};
    if (isSafeMethod(req.method()) || !csrf->CookieValid(req)) return {.read = false};
    if (isPath(req.path(), "/admin/login") || isPath(req.path(), "/admin/forgot-password") ||
        isPath(req.path(), "/admin/set-password"))
      return {.read = true, .limit = formLimit};
    if (!sessions->Peek(req.Cookie(kSessionCookie), "admin_id")) return {.read = false};
    return {.read = true};
  }

  ConfigSource config;
  // Read once at construction; changed only by a restart.
  bool secureCookies;
  std::uint64_t bodyLimit;
  store::Stores stores;
  std::shared_ptr<http::SessionStore> sessions;
  std::shared_ptr<http::CsrfStore> csrfTokens;
  std::shared_ptr<const http::CsrfCheck> csrf;
  Renderer renderer;
  AdminSessions adminSessions;
  delivery::Delivery delivery;
  NotifyServices notifyServices;
  PasswordLinksArea passwordLinks;
  SignInArea signIn;
  DocumentsArea documents;
  UsersArea users;
  UserImportArea userImport;
  GroupsArea groups;
  AssignmentsArea assignments;
  OverviewArea overview;
  RecipientArea recipient;
  NotifyArea notify;
  SettingsArea settings;
  ChannelCheckArea channelCheck;
  ExportsArea exports;
  OutboxArea outbox;
  // Both null unless /metrics is enabled.
  std::shared_ptr<metrics::Metrics> metrics;
  std::unique_ptr<MetricsArea> metricsArea;
  http::Router router;
  std::unique_ptr<http::Server> http;
};

Server::Server(app::App& application, std::string version)
    : app_(application), version_(std::move(version)), parts_(std::make_unique<Parts>(app_, version_)) {}

Server::~Server() = default;

std::unique_ptr<Server> Server::New(app::App* application, std::string version) {
  if (application == nullptr) throw base::Error("app is nil");
  std::unique_ptr<Server> s(new Server(*application, std::move(version)));
  const auto cfg = application->Config();
  http::ServerOptions options;
  options.bodyLimit = s->parts_->bodyLimit;
  options.tempDir = prepareSpoolDir(cfg->DataDir);
  options.maxConnections = static_cast<std::size_t>(cfg->MaxConnections);
  options.trustedProxies = http::TrustedProxies::Parse(cfg->TrustedProxies);
  options.planBody = [parts = s->parts_.get()](const http::Request& req) { return parts->planBody(req); };
  // Answers the frame writes before any step runs carry the same headers as every other.
  options.statusHeaders = {{"X-Content-Type-Options", "nosniff"},
                           {"X-Frame-Options", "DENY"},
                           {"Referrer-Policy", "strict-origin-when-cross-origin"}};
  if (s->parts_->secureCookies) options.statusHeaders.emplace_back("Strict-Transport-Security", "max-age=31536000");
  options.statusRequestIdHeader = "X-Request-ID";
  // The embedded assets come from memory and never block: no need for a worker thread.
  options.inlinePrefixes = {"/assets/"};
  s->parts_->http = std::make_unique<http::Server>(options, s->parts_->router);

  if (s->parts_->metrics) s->observe(*s->parts_->metrics);
  dummyPasswordHash();
  s->parts_->notifyServices.rebuildNotifyServices();
  s->parts_->delivery.registerServices(application->Background());
  application->Background().add(s->parts_->notifyServices.reportTimer());
  s->configureMiddleware();
  s->registerRoutes();
  return s;
}

// The database's and the channels' observers hold the metrics, so that they stay valid for
// whatever outlives the server; the gauges are read only while it serves /metrics.
void Server::observe(metrics::Metrics& m) {
  const std::shared_ptr<metrics::Metrics> shared = parts_->metrics;
  metrics::AddProcessGauges(m);
  metrics::AddBuildInfo(m, version_);
  m.addGauge("veridy_http_open_connections", "HTTP connections open, busy or idle",
             [http = parts_->http.get()] { return static_cast<double>(http->openConnections()); });
  m.addGauge("veridy_db_write_queue_depth", "Database writes waiting for their turn or being written",
             [database = &app_.DB()] { return static_cast<double>(database->writeQueueDepth()); });
  // Read at each scrape: a few indexed counts, no state kept between scrapes.
  const auto outboxCount = [outbox = &parts_->stores.outbox](std::int64_t store::OutboxCounts::*field) {
    return [outbox, field] { return static_cast<double>(outbox->counts().*field); };
  };
  m.addGauge("veridy_outbox_queued", "Outgoing messages queued or being sent", outboxCount(&store::OutboxCounts::Queued));
  m.addGauge("veridy_outbox_retrying", "Outgoing messages waiting for another attempt",
             outboxCount(&store::OutboxCounts::Retrying));
  m.addGauge("veridy_outbox_failed", "Outgoing messages that failed for good and wait for an administrator",
             outboxCount(&store::OutboxCounts::Failed));
  m.addGauge("veridy_reminders_due", "Reminders due now and not yet queued",
             [deadlines = &parts_->stores.deadlines] {
               const base::Time now = base::Now();
               std::int64_t due = 0;
               for (const store::ReminderCandidate& c : deadlines->reminderCandidates()) due += store::reminderDue(c, now);
               return static_cast<double>(due);
             });
  app_.DB().setCommitObserver(
      [shared](std::chrono::nanoseconds latency, std::size_t writes) { shared->observeCommit(latency, writes); });
  parts_->delivery.channels().setObserver(
      [shared](const notifier::Result& r) { shared->observeDelivery(r.Channel, r.IsSuccess()); });
}

void Server::configureMiddleware() {
  http::Router& router = parts_->router;
  // Recipients get their errors as pages in their own layout; the back office and machines get
  // the plain text they always had.
  router.SetErrorHandler([recipient = &parts_->recipient, renderer = &parts_->renderer](
                             http::Context& ctx, std::exception_ptr error) {
    const http::ErrorAnswer answer = http::DescribeError(ctx, std::move(error));
    try {
      if (RecipientArea::ownsErrorsOf(ctx.request().path())) {
        recipient->renderError(ctx, answer);
        return;
      }
      // A signed-in administrator who is refused stays in the back office; everyone else (and
      // machines) gets the plain answer, which tells a stranger nothing about the pages behind
      // the sign-in. Server errors keep their plain answer.
      if (answer.status >= 400 && answer.status < 500 && answer.status != 401 &&
          ctx.request().LocalAs<db::Admin>("admin") != nullptr) {
        ctx.response().Set("Cache-Control", "no-store");
        std::string message = answer.message;
        if (message.starts_with("Cannot ")) message = base::UnescapeHtml(message);
        renderer->render(ctx, answer.status, pages::AdminErrorPage{answer.status, std::move(message)});
        return;
      }
    } catch (const std::exception& e) {
      log::Error("could not render the error page", {{"status", answer.status}, {"error", e}});
    }
    ctx.response().SetStatus(answer.status);
    ctx.response().Text(answer.message);
  });
  router.Use(http::Recover());
  router.Use(http::RequestId());
  // Outside the access log's step, which turns errors into answers: it sees the status sent.
  if (parts_->metrics) router.Use(parts_->metrics->Step());
  {
    const auto cfg = app_.Config();
    router.Use(http::AccessLog::To(cfg->AccessLogFile, cfg->AccessLogFormat == "logfmt"
                                                           ? http::AccessLog::Format::kLogfmt
                                                           : http::AccessLog::Format::kText));
  }
  router.Use(http::SecurityHeaders());
  if (parts_->secureCookies) {
    // Only a service reached over https may tell browsers to insist on it.
    router.Use(http::SetHeaders({{std::string("Strict-Transport-Security"), std::string("max-age=31536000")}}));
  }
  router.Use(http::Compression());

  http::RateLimitOptions signIn;
  signIn.max = 10;
  signIn.window = std::chrono::seconds(900);
  signIn.methods = {"POST"};
  signIn.skipSuccessful = true;
  signIn.limitMessage = "Too many login attempts. Please try again later.";
  router.Use("/admin/login", http::RateLimiter(signIn));

  // "Forgot password?" mails someone: a few requests an hour per client, and fewer per address
  // asked for, whoever asks. Every request counts, whatever the answer.
  http::RateLimitOptions resetsPerClient;
  resetsPerClient.max = kResetRequestsPerClient;
  resetsPerClient.window = std::chrono::hours(1);
  resetsPerClient.methods = {"POST"};
  resetsPerClient.limitMessage = "Too many password link requests. Please try again later.";
  router.Use("/admin/forgot-password", http::RateLimiter(resetsPerClient));
  http::RateLimitOptions resetsPerAddress = resetsPerClient;
  resetsPerAddress.max = kResetRequestsPerAddress;
  resetsPerAddress.key = [](http::Context& ctx) {
    return base::ToLower(base::TrimSpace(ctx.request().FormValue("email")));
  };
  router.Use("/admin/forgot-password", http::RateLimiter(resetsPerAddress));

  http::StaticOptions assets;
  assets.prefix = "/assets";
  assets.cacheControl = "public, max-age=86400";
  router.Use("/assets", http::StaticFiles(assetTree(), assets));

  // The recipient's paths, counted per client address and per personal link. An office behind
  // one address is a few hundred people opening, downloading and acknowledging within minutes,
  // so the address limit is wide; the link limit is what stops one link from being hammered.
  // Both count the document page, the acknowledgment, the receipt and the file (one limiter
  // on both prefixes keeps one count).
  http::RateLimitOptions perAddress;
  perAddress.max = kRecipientRequestsPerAddress;
  perAddress.window = std::chrono::seconds(60);
  perAddress.limitMessage = "Too Many Requests";
  const http::RateLimiter addressLimit(perAddress);
  router.Use("/doc", addressLimit);
  router.Use("/f", addressLimit);

  const tokens::Manager& tokens = app_.TokenManager();
  http::RateLimitOptions perLink = perAddress;
  perLink.max = kRecipientRequestsPerLink;
  perLink.key = [&tokens](http::Context& ctx) -> std::string {
    // Only an authentic link has a count of its own: a made-up one would otherwise use up a
    // real recipient's. Requests without one are left to the address limit.
    try {
      const tokens::TokenData data = tokens.Parse(base::TrimSpace(ctx.request().Query("t")));
      return data.DocumentID + "/" + data.UserID;
    } catch (const tokens::TokenError&) {
      return "";
    }
  };
  const http::RateLimiter linkLimit(perLink);
  router.Use("/doc", linkLimit);
  router.Use("/f", linkLimit);

  // "Send me a new link" mails someone: a few an hour per recipient and document, and per
  // address.
  const auto isRenewal = [](http::Context& ctx) {
    const std::string_view path = ctx.request().path();
    return ctx.request().method() == "POST" && path.ends_with("/renew");
  };
  http::RateLimitOptions renewalsPerAddress;
  renewalsPerAddress.max = kRenewalsPerAddress;
  renewalsPerAddress.window = std::chrono::hours(1);
  renewalsPerAddress.limitMessage = "Too Many Requests";
  renewalsPerAddress.key = [isRenewal](http::Context& ctx) {
    return isRenewal(ctx) ? ctx.request().clientAddress() : std::string();
  };
  router.Use("/doc", http::RateLimiter(renewalsPerAddress));
  http::RateLimitOptions renewalsPerRecipient = renewalsPerAddress;
  renewalsPerRecipient.max = kRenewalsPerRecipient;
  renewalsPerRecipient.key = [isRenewal, &tokens](http::Context& ctx) -> std::string {
    if (!isRenewal(ctx)) return "";
    try {
      const tokens::TokenData data = tokens.ParseExpired(base::TrimSpace(ctx.request().FormValue("t")));
      return data.DocumentID + "/" + data.UserID;
    } catch (const tokens::TokenError&) {
      return "";
    }
  };
  router.Use("/doc", http::RateLimiter(renewalsPerRecipient));
}

void Server::registerRoutes() {
  Parts& p = *parts_;
  auto root = p.router.Group("");
  root.Get("/health", [this](http::Context& c) { handleHealthCheck(c); });
  if (p.metricsArea) p.metricsArea->registerRoutes(root);
  p.recipient.registerRoutes(root);

  // The CSRF check is split around the guard: cookie first, then who is signed in, then the
  // form field, so that no body is read for a request the guard turns away.
  auto admin = p.router.Group("/admin");
  admin.Use(p.csrf->CookieStep());
  // Back-office pages hold personal data and one-time tokens: no cache keeps them.
  admin.Use(http::SetHeaders({{std::string("Cache-Control"), std::string("no-store")}}));
  const http::Handler guard = [&sessions = p.adminSessions](http::Context& c) { sessions.requireAdmin(c); };
  const http::Handler csrfField = p.csrf->FieldStep();
  p.signIn.registerRoutes(admin, guard, csrfField);
  p.passwordLinks.registerRoutes(admin, csrfField);
  admin.Use(guard);
  admin.Use(csrfField);
  p.overview.registerRoutes(admin);
  p.userImport.registerRoutes(admin);
  p.users.registerRoutes(admin);
  p.groups.registerRoutes(admin);
  p.documents.registerRoutes(admin);
  p.assignments.registerRoutes(admin);
  p.notify.registerRoutes(admin);
  p.settings.registerRoutes(admin);
  p.channelCheck.registerRoutes(admin);
  p.exports.registerRoutes(admin);
  p.outbox.registerRoutes(admin);
}

void Server::Start() {
  std::lock_guard lock(lifecycleMu_);
  if (lifecycle_ != Lifecycle::kIdle) return;
  // The address first: a start that cannot serve must not have set background work going on
  // the way (the outbox's workers queue again whatever is left "sending" when they start).
  parts_->http->Bind(app_.Config()->ListenAddr);
  try {
    app_.Background().start();
  } catch (const std::exception&) {
    // Nothing was accepted yet: whoever connected meanwhile is turned away.
    parts_->http->Shutdown(std::chrono::steady_clock::now());
    lifecycle_ = Lifecycle::kStopped;
    throw;
  }
  // Only now the first request: one that sends at once marks its messages "sending", which the
  // workers starting up would take for a previous process's and send again.
  parts_->http->Serve();
  lifecycle_ = Lifecycle::kServing;
}

std::string Server::Banner() const {
  return "\n  Veridy " + version_ + "\n  listening on " + app_.Config()->ListenAddr + " (port " +
         std::to_string(port()) + ") · " + std::to_string(parts_->router.handlerCount()) + " handlers · pid " +
         std::to_string(::getpid()) + "\n\n";
}

void Server::Listen() {
  Start();
  {
    std::lock_guard lock(lifecycleMu_);
    if (lifecycle_ != Lifecycle::kServing) return;
  }
  const std::string banner = Banner();
  std::fwrite(banner.data(), 1, banner.size(), stdout);
  std::fflush(stdout);
  parts_->http->Wait();
}

std::uint16_t Server::port() const { return parts_->http->port(); }

std::string Server::boundAddress() const {
  return parts_->http->boundAddress();
}

void Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  {
    std::lock_guard lock(lifecycleMu_);
    const bool serving = lifecycle_ == Lifecycle::kServing;
    lifecycle_ = Lifecycle::kStopped;
    if (!serving) return;
  }
  // Requests still running may hand work to the services: those stop last.
  try {
    parts_->http->Shutdown(deadline);
  } catch (...) {
    app_.DB().interruptAll();
    app_.Background().stop(deadline);
    throw;
  }
  if (!app_.Background().stop(deadline)) throw base::Error("background services did not stop cleanly");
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
