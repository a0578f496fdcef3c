// The web frame as the service assembles it: middleware order and texts, health, assets,
// the admin guard and CSRF, the home page.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <regex>
#include <thread>

#include "app/services.h"
#include "base/error.h"
#include "db/postgres_driver.h"
#include "support/browser.h"
#include "web/embedded_fs.h"

namespace veridy::server {
namespace {

using testing::header;
using testing::ServerTest;

class FrameTest : public ServerTest {};

void expectSecurityHeaders(const testing::Reply& r) {
  EXPECT_EQ(header(r, "X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(header(r, "X-Frame-Options"), "DENY");
  EXPECT_EQ(header(r, "Referrer-Policy"), "strict-origin-when-cross-origin");
  EXPECT_FALSE(header(r, "X-Request-ID").empty());
  EXPECT_TRUE(header(r, "Server").empty());
}

TEST_F(FrameTest, HealthReportsVersionAndDatabase) {
  start();
  auto b = browser();
  auto r = b.Get("/health");
  EXPECT_EQ(r.result_int(), 200);
  EXPECT_EQ(header(r, "Content-Type"), "application/json");
  EXPECT_EQ(r.body(), R"({"status":"healthy","version":"test-version"})");
  // The file's own checks; PostgreSQL's are the next test's.
  if (onPostgres()) return;

  namespace fs = std::filesystem;
  const std::string db = dir.file("data/veridy.db");
  const std::string away = dir.file("data/moved.db");
  const struct {
    const char* name;
    std::function<void()> harm;
    std::function<void()> undo;
  } cases[] = {
      {"removed", [&] { fs::rename(db, away); }, [&] { fs::rename(away, db); }},
      {"replaced",
       [&] {
         fs::rename(db, away);
         fs::copy_file(away, db);
       },
       [&] { fs::rename(away, db); }},
      {"read-only", [&] { fs::permissions(db, fs::perms::owner_read); },
       [&] { fs::permissions(db, fs::perms::owner_read | fs::perms::owner_write); }},
  };
  for (const auto& c : cases) {
    c.harm();
    r = b.Get("/health");
    EXPECT_EQ(r.result_int(), 503) << c.name;
    EXPECT_EQ(r.body(), R"({"error":"database unavailable","status":"unhealthy","version":"test-version"})")
        << c.name;
    c.undo();
    EXPECT_EQ(b.Get("/health").result_int(), 200) << c.name;
  }
}

// A database the service cannot reach, or can only read (a standby, or one an operator made
// read-only), is unhealthy, and healthy again once it is usable.
TEST_F(FrameTest, HealthReportsAnUnreachableOrReadOnlyPostgresDatabase) {
  if (!onPostgres()) GTEST_SKIP() << "the PostgreSQL run's own test";
  start();
  auto b = browser();
  ASSERT_EQ(b.Get("/health").result_int(), 200);
  db::Connection admin(db::OpenPostgres(*testing::PostgresCluster()));
  const std::string name = postgres->name();
  // New sessions see an ALTER DATABASE; the service's open ones are ended, as a failover does.
  const auto change = [&](const std::string& setting) {
    admin.execScript("ALTER DATABASE " + name + " " + setting);
    admin.scalar("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE datname = ?", name);
    for (int i = 0; i < 500 && admin.scalar("SELECT count(*) FROM pg_stat_activity WHERE datname = ?", name) > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  const struct {
    const char* name;
    const char* harm;
    const char* undo;
  } cases[] = {
      {"unreachable", "WITH ALLOW_CONNECTIONS false", "WITH ALLOW_CONNECTIONS true"},
      {"read-only", "SET default_transaction_read_only = on", "RESET default_transaction_read_only"},
  };
  for (const auto& c : cases) {
    change(c.harm);
    // The first check may meet a pooled session that was just ended; the answer is the same.
    for (int i = 0; i < 2; ++i) {
      const auto r = b.Get("/health");
      EXPECT_EQ(r.result_int(), 503) << c.name;
      EXPECT_EQ(r.body(), R"({"error":"database unavailable","status":"unhealthy","version":"test-version"})")
          << c.name;
    }
    change(c.undo);
    EXPECT_EQ(b.Get("/health").result_int(), 200) << c.name;
  }
}

TEST_F(FrameTest, ErrorsCarrySecurityHeadersAndRequestIds) {
  start();
  auto b = browser();
  auto r = b.Get("/nowhere/<b>");
  EXPECT_EQ(r.result_int(), 404);
  // A page in the recipient's layout that still carries the answer's own text, escaped once.
  EXPECT_NE(r.body().find("Cannot GET /nowhere/&lt;b&gt; (404)"), std::string::npos) << r.body();
  EXPECT_NE(header(r, "Content-Type").find("text/html"), std::string::npos);
  expectSecurityHeaders(r);

  r = b.Get("/health", {{"X-Request-ID", "trace-42"}});
  EXPECT_EQ(header(r, "X-Request-ID"), "trace-42");
  expectSecurityHeaders(r);

  r = b.Send("POST", "/health");
  EXPECT_EQ(r.result_int(), 405);
  EXPECT_EQ(r.body(), "Method Not Allowed");
  expectSecurityHeaders(r);
}

TEST_F(FrameTest, OversizedRequestsAreRefusedWithTheSameHeaders) {
  start("max_upload_size: 1000\n");
  // The body limit is the upload limit plus 1 MiB; the announced length alone decides.
  http::testing::Client client(server->port());
  client.WriteRaw("POST /admin/login HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                  std::to_string(1000 + 1048576 + 1) + "\r\n\r\n");
  const auto r = client.Read();
  EXPECT_EQ(r.result_int(), 413);
  EXPECT_EQ(r.body(), "Request Entity Too Large");
  expectSecurityHeaders(r);

  http::testing::Client big(server->port());
  big.WriteRaw("GET / HTTP/1.1\r\nHost: x\r\nX-Filler: " + std::string(5000, 'a') + "\r\n\r\n");
  const auto h = big.Read();
  EXPECT_EQ(h.result_int(), 431);
  expectSecurityHeaders(h);
  EXPECT_TRUE(std::filesystem::is_empty(dir.file("data/docs")));
}

// Under /admin, a signed-in administrator meets errors inside the back office; anyone else gets
// the plain answer, which shows nothing of the pages behind the sign-in.
TEST_F(FrameTest, AdminErrorsStayInTheBackOfficeForTheSignedIn) {
  start();
  auto admin = adminBrowser();
  const struct {
    std::string method, target;
    int status;
    std::string text;
  } cases[] = {
      {"GET", "/admin/nope/<b>", 404, "Cannot GET /admin/nope/&lt;b&gt; (404)"},
      {"GET", "/admin/users/0b000000-0000-4000-8000-000000000001/edit", 404, "Not Found (404)"},
      {"GET", "/admin/documents/not-an-id/status", 404, "Not Found (404)"},
  };
  for (const auto& c : cases) {
    const auto r = admin.Send(c.method, c.target);
    EXPECT_EQ(r.result_int(), c.status) << c.target;
    EXPECT_NE(r.body().find(c.text), std::string::npos) << r.body();
    EXPECT_NE(r.body().find("Back to the dashboard"), std::string::npos) << c.target;
    EXPECT_NE(r.body().find("action=\"/admin/logout\""), std::string::npos) << "not in the admin layout";
    EXPECT_EQ(header(r, "Cache-Control"), "no-store");
  }
  auto stranger = browser();
  const auto r = stranger.Get("/admin/nope");
  EXPECT_EQ(r.body().find("Back to the dashboard"), std::string::npos);
}

TEST_F(FrameTest, RecipientPathsShareOneWidePerAddressLimit) {
  start();
  auto b = browser();
  // Wide enough for an office behind one address; the document page and the file count together.
  for (int i = 0; i < 1200; ++i) {
    const auto r = b.Get(i % 2 ? "/doc/x" : "/f/x");
    ASSERT_NE(r.result_int(), 429) << i;
  }
  const auto r = b.Get("/doc/x");
  EXPECT_EQ(r.result_int(), 429);
  EXPECT_NE(r.body().find("Too Many Requests (429)"), std::string::npos) << r.body();
  EXPECT_FALSE(header(r, "Retry-After").empty());
  expectSecurityHeaders(r);
  EXPECT_EQ(b.Get("/health").result_int(), 200);  // other paths are not limited
}

TEST_F(FrameTest, AssetsAreServedWithADayOfCaching) {
  start();
  auto b = browser();
  auto r = b.Get("/assets/css/app.css");
  EXPECT_EQ(r.result_int(), 200);
  EXPECT_EQ(header(r, "Cache-Control"), "public, max-age=86400");
  EXPECT_NE(header(r, "Content-Type").find("text/css"), std::string::npos);
  EXPECT_EQ(r.body(), web::AssetsFS().Open("css/app.css").data);

  r = b.Get("/assets/css/app.css", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(header(r, "Content-Encoding"), "gzip");
  EXPECT_LT(r.body().size(), web::AssetsFS().Open("css/app.css").data.size());

  r = b.Send("HEAD", "/assets/js/theme.js");
  EXPECT_EQ(r.result_int(), 200);
  EXPECT_EQ(header(r, "Content-Length"), std::to_string(web::AssetsFS().Open("js/theme.js").data.size()));

  EXPECT_EQ(b.Get("/assets/css").result_int(), 403);
  for (const char* bad : {"/assets/../config.yaml", "/assets/%2e%2e/config.yaml", "/assets/css/missing.css"}) {
    EXPECT_EQ(b.Get(bad).result_int(), 404) << bad;
  }
  EXPECT_EQ(b.Send("POST", "/assets/css/app.css").result_int(), 404);
}

TEST_F(FrameTest, AdminGuardRedirectsEveryPathWithoutASession) {
  start();
  auto b = browser();
  for (const char* path : {"/admin", "/admin/", "/admin/users", "/admin/anything-unknown", "/ADMIN/Users/"}) {
    const auto r = b.Get(path);
    EXPECT_EQ(r.result_int(), 302) << path;
    EXPECT_EQ(header(r, "Location"), "/admin/login") << path;
  }
}

TEST_F(FrameTest, CsrfTokenIssuedOnSafeRequestsAndRequiredOnOthers) {
  start();
  auto b = browser();
  auto r = b.Get("/admin/users");
  const std::string token = b.cookie("veridy_csrf");
  ASSERT_FALSE(token.empty());
  EXPECT_NE(header(r, "Vary").find("Cookie"), std::string::npos);
  // The browser keeps its token identity (the part before the first dot) while it is valid.
  b.Get("/admin/users");
  EXPECT_EQ(b.cookie("veridy_csrf").substr(0, token.find('.')), token.substr(0, token.find('.')));

  // The field is checked once the guard has passed; a signed-in browser shows it.
  auto admin = adminBrowser();
  EXPECT_EQ(admin.Post("/admin/users", {}, {}, /*addCsrf=*/false).result_int(), 403);
  r = admin.Post("/admin/users", {{"csrf_token", "not-the-cookie"}});
  EXPECT_EQ(r.result_int(), 403);
  // Inside the back office's layout for the signed-in administrator, with the answer's text.
  EXPECT_NE(r.body().find("Forbidden (403)"), std::string::npos) << r.body();
  expectSecurityHeaders(r);

  // A token this process never issued (as after a restart) is refused and its cookie expired,
  // before anything else is looked at.
  b.cookies()["veridy_csrf"] = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";
  r = b.Post("/admin/users", {{"csrf_token", "6ba7b810-9dad-41d1-80b4-00c04fd430c8"}});
  EXPECT_EQ(r.result_int(), 403);
  EXPECT_EQ(b.cookie("veridy_csrf"), "");

  // With a valid cookie but nobody signed in the guard answers.
  b.Get("/admin/login");
  r = b.Post("/admin/users");
  EXPECT_EQ(r.result_int(), 302);
  r = b.Post("/admin/users", {}, {}, /*addCsrf=*/false);
  EXPECT_EQ(r.result_int(), 302);
}

TEST_F(FrameTest, SecureCookiesFollowAnHttpsBaseURL) {
  start("base_url: https://veridy.example\n");
  auto b = browser();
  const auto r = b.Get("/admin/users");
  bool sawCsrf = false;
  for (const auto& field : r.base()) {
    if (field.name() != boost::beast::http::field::set_cookie) continue;
    const std::string v(field.value());
    if (v.starts_with("veridy_csrf=")) {
      sawCsrf = true;
      EXPECT_NE(v.find("Secure"), std::string::npos) << v;
      EXPECT_NE(v.find("SameSite=Strict"), std::string::npos) << v;
      EXPECT_EQ(v.find("HttpOnly"), std::string::npos) << v;
    }
  }
  EXPECT_TRUE(sawCsrf);
  EXPECT_EQ(header(r, "Strict-Transport-Security"), "max-age=31536000");
  EXPECT_EQ(header(b.Get("/nowhere"), "Strict-Transport-Security"), "max-age=31536000");
}

TEST_F(FrameTest, BackOfficeAnswersAreNeverCachedAndPlainHttpGetsNoHsts) {
  start();
  auto b = browser();
  const auto login = b.Get("/admin/login");
  EXPECT_EQ(header(login, "Cache-Control"), "no-store");
  EXPECT_EQ(header(login, "Strict-Transport-Security"), "");
  EXPECT_EQ(header(b.Get("/health"), "Cache-Control"), "");
}

// A large URL-encoded body of one-byte fields costs nothing before anyone is known: without
// the CSRF cookie (or, under the guard, without a session) it is never read; where a small
// form is allowed, its length alone refuses it.
TEST_F(FrameTest, FormFloodsAreRefusedBeforeTheirBodyIsRead) {
  start();
  std::string flood;
  flood.reserve(10 * 1024 * 1024);
  while (flood.size() < 10 * 1024 * 1024) flood += "a&";
  const struct {
    std::string target;
    bool withCsrf;
    int status;
  } cases[] = {
      {"/admin/x", false, 403},
      {"/admin/login", false, 403},
      {"/admin/users", true, 302},   // CSRF cookie, but nobody signed in
      {"/admin/login", true, 413},   // the sign-in form is small
      {"/doc/x/ack", false, 413},
  };
  for (const auto& c : cases) {
    auto b = browser();
    std::string body;
    if (c.withCsrf) {
      b.Get("/admin/login");
      body = "csrf_token=" + b.cookie("veridy_csrf") + "&";
    }
    // Sent as it is, so that the fields are one byte each. What the refusal costs the server is
    // measured by the benchmark (bench/run), not here.
    body += flood;
    const auto r = b.Send("POST", c.target, {{"Content-Type", "application/x-www-form-urlencoded"}},
                          std::move(body));
    EXPECT_EQ(r.result_int(), c.status) << c.target;
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.file("data") + "/tmp"));
}

TEST_F(FrameTest, HomePageWithoutTheDirectoryNeverLists) {
  start();
  createDocument("Secret plan", "plan");
  const auto r = browser().Get("/");
  EXPECT_EQ(r.result_int(), 200);
  EXPECT_NE(header(r, "Content-Type").find("text/html"), std::string::npos);
  EXPECT_NE(r.body().find("This instance does not list documents publicly."), std::string::npos);
  EXPECT_EQ(r.body().find("Secret plan"), std::string::npos);
  EXPECT_NE(r.body().find("/assets/css/app.css?v=" + web::AssetVersion()), std::string::npos);
  EXPECT_NE(r.body().find("Powered by Veridy"), std::string::npos);
}

TEST_F(FrameTest, HomePageDirectoryListsActiveDocumentsEscaped) {
  start("allow_public_directory: true\n");
  auto b = browser();
  EXPECT_NE(b.Get("/").body().find("No documents available"), std::string::npos);

  createDocument("beta <script>alert(1)</script>", "beta");
  createDocument("Alpha", "alpha");
  ASSERT_TRUE(stores().documents.archive(createDocument("Archived", "old")));
  const std::string body = b.Get("/").body();
  EXPECT_EQ(body.find("<script>alert(1)"), std::string::npos);
  EXPECT_NE(body.find("beta &lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(body.find("/doc/alpha"), std::string::npos);
  EXPECT_EQ(body.find("Archived"), std::string::npos);
  EXPECT_LT(body.find("Alpha"), body.find("beta &lt;"));  // byte order: upper case first
}

TEST_F(FrameTest, SettingsChangeTheDirectoryOnTheNextRequest) {
  start();
  auto b = browser();
  EXPECT_EQ(b.Get("/").body().find("No documents available"), std::string::npos);
  stores().settings.put("allow_public_directory", "true");
  application->ReloadSettings();
  EXPECT_NE(b.Get("/").body().find("No documents available"), std::string::npos);
}

// Records its start, or fails it.
class ProbeService final : public app::Service {
 public:
  explicit ProbeService(bool fails) : fails_(fails) {}
  std::string_view name() const override { return "probe"; }
  void start() override {
    started = true;
    if (fails_) throw base::Error("no room");
  }
  void stop(std::chrono::steady_clock::time_point) override {}
  bool started = false;

 private:
  bool fails_;
};

// The address comes first, so a start that cannot serve never set background work going; and
// when a service cannot start, the address is given up again.
TEST_F(FrameTest, StartTakesTheAddressBeforeTheServicesAndGivesItUpWhenOneFails) {
  namespace net = boost::asio;
  using net::ip::tcp;
  testing::WriteFile(dir.file("config.yaml"),
                     "data_dir: " + dir.file("data") + "\ncookie_secret: test-secret\n");
  app::Options options;
  options.Config.ConfigPath = dir.file("config.yaml");
  net::io_context ioc;
  const auto loopback = net::ip::make_address_v4("127.0.0.1");
  struct Outcome {
    std::string error;
    bool probeStarted = false;
    bool addressFree = false;  // while the server that failed still exists
  };
  // Each attempt with a container of its own: the services a server adds stay with it.
  const auto attempt = [&](const std::string& listen, bool probeFails) {
    const auto container = app::App::New(options);
    container->OverrideListenAddr(listen);
    const auto srv = Server::New(container.get(), "test-version");
    const auto probe = std::make_shared<ProbeService>(probeFails);
    container->Background().add(probe);
    Outcome out;
    try {
      srv->Start();
    } catch (const std::exception& e) {
      out.error = e.what();
    }
    EXPECT_FALSE(container->Background().running());
    out.probeStarted = probe->started;
    tcp::acceptor again(ioc);
    again.open(tcp::v4());
    boost::system::error_code ec;
    again.bind({loopback, srv->port()}, ec);
    out.addressFree = srv->port() != 0 && !ec;
    return out;
  };

  {
    tcp::acceptor holder(ioc, {loopback, 0});
    const Outcome taken =
        attempt("127.0.0.1:" + std::to_string(holder.local_endpoint().port()), false);
    EXPECT_NE(taken.error.find("in use"), std::string::npos) << taken.error;
    EXPECT_FALSE(taken.probeStarted);
  }
  const Outcome failing = attempt("127.0.0.1:0", true);
  EXPECT_EQ(failing.error, "start probe: no room");
  EXPECT_TRUE(failing.probeStarted);
  EXPECT_TRUE(failing.addressFree);
}

}  // namespace
}  // namespace veridy::server
