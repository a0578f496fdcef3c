#pragma once
// A real Veridy server on 127.0.0.1 (ephemeral port, temporary data directory) and a small
// browser for it: keeps cookies, sends forms with the CSRF token, follows nothing on its own.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "base/password.h"
#include "base/uuid.h"
#include "http/http_test_util.h"
#include "server/server.h"
#include "store/stores.h"
#include "support/seeding.h"
#include "support/test_database.h"
#include "support/tempdir.h"

namespace veridy::testing {

using Reply = http::testing::Reply;

class Browser {
 public:
  explicit Browser(std::uint16_t port) : port_(port) {}

  Reply Get(const std::string& target, http::testing::HeaderList headers = {}) {
    return Send("GET", target, std::move(headers));
  }

  // Posts a URL-encoded form; the CSRF token from the cookie is added unless the form has one.
  Reply Post(const std::string& target, std::map<std::string, std::string> form = {},
             http::testing::HeaderList headers = {}, bool addCsrf = true) {
    if (addCsrf && !form.contains("csrf_token") && cookies_.contains("veridy_csrf")) {
      form["csrf_token"] = cookies_["veridy_csrf"];
    }
    std::string body;
    for (const auto& [k, v] : form) {
      if (!body.empty()) body += '&';
      body += encode(k) + "=" + encode(v);
    }
    headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    return Send("POST", target, std::move(headers), std::move(body));
  }

  // One file part of a multipart form.
  struct FilePart {
    std::string field;
    std::string fileName;
    std::string content;
    std::string contentType = "application/octet-stream";
  };

  // Posts a multipart/form-data form with text fields and file parts; the CSRF token is added
  // as for Post.
  Reply PostMultipart(const std::string& target, std::map<std::string, std::string> form,
                      const std::vector<FilePart>& files = {}, bool addCsrf = true) {
    if (addCsrf && !form.contains("csrf_token") && cookies_.contains("veridy_csrf")) {
      form["csrf_token"] = cookies_["veridy_csrf"];
    }
    const std::string boundary = "----veridy-test-boundary-7MA4YWxkTrZu0gW";
    std::string body;
    for (const auto& [k, v] : form) {
      body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v +
              "\r\n";
    }
    for (const auto& f : files) {
      body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + f.field +
              "\"; filename=\"" + f.fileName + "\"\r\nContent-Type: " + f.contentType + "\r\n\r\n" +
              f.content + "\r\n";
    }
    body += "--" + boundary + "--\r\n";
    return Send("POST", target, {{"Content-Type", "multipart/form-data; boundary=" + boundary}},
                std::move(body));
  }

  Reply Send(const std::string& method, const std::string& target,
             http::testing::HeaderList headers = {}, std::string body = {}) {
    if (!cookies_.empty()) {
      std::string cookie;
      for (const auto& [k, v] : cookies_) {
        if (!cookie.empty()) cookie += "; ";
        cookie += k + "=" + v;
      }
      headers.emplace_back("Cookie", cookie);
    }
    http::testing::Client client(port_);
    Reply reply = client.Send(method, target, headers, std::move(body));
    for (const auto& field : reply.base()) {
      if (field.name() != boost::beast::http::field::set_cookie) continue;
      remember(std::string(field.value()));
    }
    return reply;
  }

  std::map<std::string, std::string>& cookies() { return cookies_; }
  std::string cookie(const std::string& name) const {
    const auto it = cookies_.find(name);
    return it == cookies_.end() ? "" : it->second;
  }

  static std::string encode(const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : s) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
        out += static_cast<char>(c);
      } else {
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 15];
      }
    }
    return out;
  }

 private:
  void remember(const std::string& setCookie) {
    const auto eq = setCookie.find('=');
    const auto semi = setCookie.find(';');
    if (eq == std::string::npos) return;
    const std::string name = setCookie.substr(0, eq);
    const std::string value = setCookie.substr(eq + 1, semi == std::string::npos ? std::string::npos : semi - eq - 1);
    const bool expired = setCookie.find("Max-Age=0") != std::string::npos ||
                         setCookie.find("Max-Age=-") != std::string::npos || value.empty();
    if (expired) {
      cookies_.erase(name);
    } else {
      cookies_[name] = value;
    }
  }

  std::uint16_t port_;
  std::map<std::string, std::string> cookies_;
};

class ServerTest : public ::testing::Test, protected StoreSeeding {
 protected:
  void TearDown() override {
    lease_.reset();
    if (server) {
      try {
        server->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2));
      } catch (...) {
      }
    }
  }

  // Writes a configuration into the test's directory, builds the container and the server,
  // and starts serving on a free port.
  void start(const std::string& yaml = "") {
    // In the PostgreSQL run every server gets a database of its own, kept across a restart.
    std::string database;
    if (auto cluster = PostgresCluster()) {
      if (!postgres) postgres = std::make_unique<ScratchPostgres>(*cluster);
      database = "database_url: \"" + postgres->url() + "\"\n";
    }
    WriteFile(dir.file("config.yaml"), "data_dir: " + dir.file("data") +
                                           "\ncookie_secret: test-secret\nlisten_addr: \"127.0.0.1:0\"\n" +
                                           database + yaml);
    app::Options options;
    options.Config.ConfigPath = dir.file("config.yaml");
    application = app::App::New(options);
    stores_ = std::make_unique<store::Stores>(application->DB());
    server = server::Server::New(application.get(), "test-version");
    server->Start();
  }

  // Stops the server and closes the container, as a process exit would.
  void stop() {
    lease_.reset();
    if (server) server->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2));
    server.reset();
    stores_.reset();
    application.reset();
  }

  Browser browser() const { return Browser(server->port()); }

  // A browser signed in as an administrator (created on first use).
  Browser adminBrowser() {
    static const std::string hash = base::HashPassword("admin password");
    if (!stores().admins.findByEmail("admin@example.org")) {
      db::Admin admin;
      admin.Email = "admin@example.org";
      admin.PasswordHash = hash;
      EXPECT_TRUE(stores().admins.createFirst(admin)) << "another administrator exists already";
    }
    Browser b = browser();
    b.Get("/admin/login");
    const Reply r = b.Post("/admin/login", {{"email", "admin@example.org"}, {"password", "admin password"}});
    EXPECT_EQ(r.result_int(), 302) << "sign-in failed";
    return b;
  }

  // The running server's stores: tests seed rows the way the product writes them.
  store::Stores& stores() override { return *stores_; }

  db::Connection& sql() {
    lease_.reset();
    lease_ = std::make_unique<db::Lease>(application->DB().acquire());
    return **lease_;
  }

  // Whether this is the PostgreSQL run, for the tests of the SQLite file itself.
  static bool onPostgres() { return PostgresCluster().has_value(); }

  TempDir dir;
  std::unique_ptr<ScratchPostgres> postgres;  // outlives the application over it
  std::unique_ptr<app::App> application;
  std::unique_ptr<server::Server> server;

 private:
  std::unique_ptr<store::Stores> stores_;  // over application's database, so destroyed first
  std::unique_ptr<db::Lease> lease_;
};

inline std::string header(const Reply& r, std::string_view name) {
  return std::string(r[boost::beast::string_view(name.data(), name.size())]);
}

// The text of a page's flash message of one kind ("success", "error"); empty when it shows none.
inline std::string flashText(const std::string& page, const std::string& kind) {
  const std::string marker = "alert alert-" + kind + "\"";
  const auto at = page.find(marker);
  if (at == std::string::npos) return "";
  const auto start = page.find('>', at) + 1;
  return page.substr(start, page.find('<', start) - start);
}

// The lines shown beneath a page's flash message of one kind, as the page writes them (escaped).
inline std::vector<std::string> flashDetails(const std::string& page, const std::string& kind) {
  const std::string marker = "alert alert-" + kind + "\"";
  auto at = page.find(marker);
  if (at == std::string::npos) return {};
  const auto end = page.find("</div>", at);
  std::vector<std::string> out;
  const std::string open = "<span class=\"alert-detail\">";
  while ((at = page.find(open, at)) < end) {
    at += open.size();
    out.push_back(page.substr(at, page.find("</span>", at) - at));
  }
  return out;
}

}  // namespace veridy::testing
