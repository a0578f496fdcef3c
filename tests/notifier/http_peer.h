#pragma once
// A loopback HTTP/1.1 server for the tests of the HTTP channels: it records every request it gets
// and answers as the test's handler says, optionally late and optionally over TLS with a
// throw-away certificate. One request per connection; each connection is served on its own thread,
// so slow answers and concurrent clients behave as they would against a real service.

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/tempdir.h"

namespace veridy::testing {

struct HttpRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;

  bool has(const std::string& lowerName) const { return headers.contains(lowerName); }
  std::string header(const std::string& lowerName) const {
    const auto it = headers.find(lowerName);
    return it == headers.end() ? "" : it->second;
  }
};

struct HttpReply {
  HttpReply() = default;
  HttpReply(int status, std::string body = "",
            std::vector<std::pair<std::string, std::string>> headers = {},
            std::chrono::milliseconds delay = std::chrono::milliseconds(0))
      : status(status), body(std::move(body)), headers(std::move(headers)), delay(delay) {}

  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{
      0};  // before the answer is written; cut short when the peer stops
};

// A self-signed certificate for 127.0.0.1, its key, and its PEM file for a client's trust setting.
class TestCertificate {
 public:
  TestCertificate();
  ~TestCertificate();
  TestCertificate(const TestCertificate&) = delete;
  TestCertificate& operator=(const TestCertificate&) = delete;

  const std::string& pemFile() const { return pemFile_; }
  SSL_CTX* serverContext() const { return ctx_; }

 private:
  TempDir dir_;
  std::string pemFile_;
  SSL_CTX* ctx_ = nullptr;
};

class HttpPeer {
 public:
  using Handler = std::function<HttpReply(const HttpRequest&)>;

  // Listens on an ephemeral loopback port; with a certificate it speaks TLS only.
  explicit HttpPeer(Handler handler = {}, const TestCertificate* tls = nullptr);
  ~HttpPeer();
  HttpPeer(const HttpPeer&) = delete;
  HttpPeer& operator=(const HttpPeer&) = delete;

  int port() const { return port_; }
  std::string url(std::string_view path = "") const;
  std::vector<HttpRequest> requests() const;

 private:
  void acceptLoop();
  void serve(int fd);

  Handler handler_;
  SSL_CTX* tls_;
  int listenFd_ = -1;
  int wakeFds_[2] = {-1, -1};
  int port_ = 0;
  std::thread acceptor_;

  mutable std::mutex mu_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::vector<HttpRequest> requests_;
  std::vector<std::thread> connections_;
  std::set<int> openFds_;
};

// A loopback port that refuses connections for as long as this object lives: the port is bound,
// so nobody else takes it, but nothing listens on it.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace veridy::testing
