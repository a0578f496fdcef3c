#pragma once
// Helpers for the web frame's tests: running one request through a Router in-process, and a
// small blocking HTTP client for the tests that talk to a real Server over loopback.

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "http/request.h"
#include "http/response.h"
#include "http/router.h"
#include "http/server.h"
#include "support/tempdir.h"

namespace veridy::http::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Runs one request through `router` without a network.
inline Response Call(const Router& router, std::string method, std::string target,
                     const HeaderList& headers = {}, std::string body = {},
                     std::string clientAddress = "192.0.2.1",
                     std::filesystem::path tempDir = std::filesystem::temp_directory_path()) {
  Request::Init init;
  init.method = std::move(method);
  init.target = std::move(target);
  for (const auto& [k, v] : headers) init.headers.Add(k, v);
  init.clientAddress = std::move(clientAddress);
  init.body = RequestBody::FromMemory(std::move(body));
  init.tempDir = std::move(tempDir);
  Request req(std::move(init));
  Response res;
  router.Serve(req, res);
  return res;
}

// All values of a response header field, in order.
inline std::vector<std::string> HeaderValues(const Response& res, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [k, v] : res.headers().fields()) {
    if (k.size() == name.size() && strncasecmp(k.c_str(), name.data(), name.size()) == 0) {
      out.push_back(v);
    }
  }
  return out;
}

namespace net = boost::asio;
namespace bhttp = boost::beast::http;

using Reply = bhttp::response<bhttp::string_body>;

// One client connection with a receive timeout, so a faulty server fails a test instead of
// hanging it.
class Client {
 public:
  explicit Client(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(5))
      : socket_(ioc_) {
    socket_.connect({net::ip::make_address_v4("127.0.0.1"), port});
    timeval tv{};
    tv.tv_sec = static_cast<long>(timeout.count() / 1000);
    tv.tv_usec = static_cast<long>((timeout.count() % 1000) * 1000);
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  void WriteRaw(std::string_view bytes) { net::write(socket_, net::buffer(bytes)); }

  Reply Send(std::string_view method, std::string_view target, const HeaderList& headers = {},
             std::string body = {}) {
    bhttp::request<bhttp::string_body> req;
    req.method_string(method);
    req.target(target);
    req.version(11);
    req.set(bhttp::field::host, "127.0.0.1");
    for (const auto& [k, v] : headers) req.insert(k, v);
    req.body() = std::move(body);
    req.prepare_payload();
    bhttp::write(socket_, req);
    return Read(method == "HEAD");
  }

  Reply Read(bool head = false) {
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    parser.skip(head);
    bhttp::read(socket_, buffer_, parser);
    return parser.release();
  }

  // Everything until the server closes (or the timeout), as raw text.
  std::string ReadToEnd() {
    std::string out;
    char buf[4096];
    boost::system::error_code ec;
    while (true) {
      const std::size_t n = socket_.read_some(net::buffer(buf), ec);
      if (ec) break;
      out.append(buf, n);
    }
    lastError_ = ec;
    return out;
  }
  // True when the server closed the connection (rather than the read timing out).
  bool ClosedByPeer() {
    ReadToEnd();
    return lastError_ == net::error::eof || lastError_ == net::error::connection_reset;
  }

 private:
  net::io_context ioc_;
  net::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
  boost::system::error_code lastError_;
};

// A real server on 127.0.0.1 with an ephemeral port and its own temporary directory.
class TestServer {
 public:
  explicit TestServer(const Router& router, ServerOptions options = {})
      : server_(withTempDir(std::move(options)), router) {
    server_.Listen("127.0.0.1:0");
  }
  ~TestServer() {
    try {
      server_.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2));
    } catch (...) {
    }
  }

  std::uint16_t port() const { return server_.port(); }
  Server& server() { return server_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  bool DirEmpty() const { return std::filesystem::is_empty(dir_.path()); }

 private:
  ServerOptions withTempDir(ServerOptions o) {
    o.tempDir = dir_.path();
    return o;
  }

  veridy::testing::TempDir dir_;
  Server server_;
};

}  // namespace veridy::http::testing
