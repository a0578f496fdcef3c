/*
 * A small HTTP/1.1 server on the loopback address, plain or with a self-signed certificate made on
 * the spot, and a port that refuses connections. One thread accepts, and each connection gets a
 * thread of its own that reads one request, records it, asks the handler for the reply, waits out
 * the reply's delay and writes it. One mutex guards the recorded requests, the open descriptors
 * and the stop flag. Shutdown sets the flag, wakes whatever blocks and joins the acceptor before
 * the connection threads, because the acceptor is what adds to their list.
 */
#include "notifier/http_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <stdexcept>

#include "base/strings.h"

namespace veridy::testing {

namespace {

// Checked before each read, so a head can exceed it by at most one buffer. It ends a connection
// whose blank line never comes.
constexpr std::size_t kMaxHead = 64 * 1024;

// Binds to port 0, which lets the kernel pick a free port, and reads the choice back with
// getsockname. It doesn't listen: HttpPeer does that itself, and ClosedPort leaves it out. The
// caller owns the descriptor.
int loopbackSocket(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("bind");
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// Plain or TLS reads and writes on one accepted connection.
class Connection {
 public:
  // The TLS handshake runs here and blocks. If it fails, as when the client rejects the
  // certificate, ok() is false and no request may be read.
  Connection(int fd, SSL_CTX* tls) : fd_(fd) {
    if (tls == nullptr) return;
    ssl_ = SSL_new(tls);
    SSL_set_fd(ssl_, fd);
    ok_ = SSL_accept(ssl_) == 1;
  }
  // Frees only the TLS state. The descriptor belongs to serve(), which closes it afterwards.
  ~Connection() {
    if (ssl_ != nullptr) SSL_free(ssl_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool ok() const { return ok_; }
  // Zero or less means the end of the stream or an error, for both kinds of connection.
  long read(char* buf, std::size_t n) {
    if (ssl_ != nullptr) return SSL_read(ssl_, buf, static_cast<int>(n));
    return ::recv(fd_, buf, n, 0);
  }
  void write(std::string_view data) {
    // A send may take only part of the data, so the rest is offered again until nothing is left.
    while (!data.empty()) {
      const long sent = ssl_ != nullptr
                            ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                            : ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (sent <= 0) return;  // the client went away, as a timed-out client does
      data.remove_prefix(static_cast<std::size_t>(sent));
    }
  }

 private:
  int fd_;
  SSL* ssl_ = nullptr;
  bool ok_ = true;
};

bool readRequest(Connection& conn, HttpRequest& req) {
  std::string data;
  char buf[4096];
  std::size_t headEnd;
  while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > kMaxHead) return false;
    const long n = conn.read(buf, sizeof buf);
    if (n <= 0) return false;
    data.append(buf, static_cast<std::size_t>(n));
  }
  // Splitting at the line feed leaves a carriage return on each line, which TrimSpace removes.
  const std::vector<std::string> lines =
      base::Split(std::string_view(data).substr(0, headEnd), '\n');
  const std::vector<std::string> start = base::Split(base::TrimSpace(lines.at(0)), ' ');
  if (start.size() != 3) return false;
  req.method = start[0];
  req.target = start[1];
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    // Names are stored in lower case, so lookups have to use lower case too. If a header is
    // repeated, the last value wins.
    req.headers[base::AsciiLower(lines[i].substr(0, colon))] =
        std::string(base::TrimSpace(std::string_view(lines[i]).substr(colon + 1)));
  }
  // The reads may have gone past the head already. Those bytes begin the body, after the four of
  // the blank line.
  req.body = data.substr(headEnd + 4);
  // Without the header the body counts as empty, as for the GET that follows a 302.
  const std::size_t length =
      req.has("content-length") ? std::stoul(req.header("content-length")) : 0;
  while (req.body.size() < length) {
    const long n = conn.read(buf, sizeof buf);
    if (n <= 0) return false;
    req.body.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

TestCertificate::TestCertificate() {
  // SSL_write has no MSG_NOSIGNAL: a client that hangs up early must not end the test binary.
  std::signal(SIGPIPE, SIG_IGN);
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // The field counts from zero, so 2 means X.509 version 3, which extensions need.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Subject and issuer are the same, so the certificate is its own authority and its PEM file can
  // be given to a client as the CA file.
  X509_set_issuer_name(cert, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  // Only the IP address is listed, so a client that connects to the same port as "localhost" sees
  // a mismatch.
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1");
  X509_add_ext(cert, san, -1);
  X509_EXTENSION_free(san);
  // Signing comes last because the signature covers the names, dates and extensions set above.
  X509_sign(cert, key, EVP_sha256());

  pemFile_ = dir_.file("peer.pem");
  FILE* out = std::fopen(pemFile_.c_str(), "w");
  if (out == nullptr) throw std::runtime_error("write certificate");
  PEM_write_X509(out, cert);
  std::fclose(out);

  ctx_ = SSL_CTX_new(TLS_server_method());
  const bool ok =
      SSL_CTX_use_certificate(ctx_, cert) == 1 && SSL_CTX_use_PrivateKey(ctx_, key) == 1;
  // The context holds its own references to both, so they can be released here, before the throw
  // as well.
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) throw std::runtime_error("TLS server context");
}

TestCertificate::~TestCertificate() {
  SSL_CTX_free(ctx_);
}

HttpPeer::HttpPeer(Handler handler, const TestCertificate* tls)
    : handler_(std::move(handler)), tls_(tls == nullptr ? nullptr : tls->serverContext()) {
  if (!handler_) handler_ = [](const HttpRequest&) { return HttpReply{}; };
  listenFd_ = loopbackSocket(port_);
  if (::listen(listenFd_, 64) != 0 || ::pipe2(wakeFds_, O_CLOEXEC) != 0)
    throw std::runtime_error("listen");
  // Started last, since the loop uses the listening socket and the pipe straight away.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

HttpPeer::~HttpPeer() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock, so a connection being accepted is either in openFds_ already and shut
    // down here, or sees the flag and is closed by the acceptor.
    stopping_ = true;
    // Wakes connections blocked in a read; their threads close the descriptors themselves.
    for (const int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
  }
  // Cuts short the threads that are waiting out a reply's delay, so a 5 s answer doesn't hold up
  // the test.
  stopped_.notify_all();
  const char byte = 0;
  // The acceptor polls without a time limit, and this byte is what wakes it.
  [[maybe_unused]] const auto n = ::write(wakeFds_[1], &byte, 1);
  acceptor_.join();
  for (auto& t : connections_) t.join();
  ::close(listenFd_);
  ::close(wakeFds_[0]);
  ::close(wakeFds_[1]);
}

std::string HttpPeer::url(std::string_view path) const {
  return std::string(tls_ != nullptr ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
         std::string(path);
}

std::vector<HttpRequest> HttpPeer::requests() const {
  std::lock_guard lock(mu_);
  // Returns a copy made under the lock, so the caller can read it while connections are still
  // being served.
  return requests_;
}

void HttpPeer::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Looked at before the listening socket, so a stop wins over a client that connects at the
    // same moment.
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    openFds_.insert(fd);
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

void HttpPeer::serve(int fd) {
  {
    // Lives in an inner scope so that its TLS state is freed before the descriptor is closed
    // below.
    Connection conn(fd, tls_);
    HttpRequest req;
    if (conn.ok() && readRequest(conn, req)) {
      {
        std::lock_guard lock(mu_);
        // Recorded before the reply goes out, so a client that has its answer finds its request in
        // requests().
        requests_.push_back(req);
      }
      // Runs without the lock, so handlers of several connections can run at the same time and
      // have to allow for that.
      const HttpReply reply = handler_(req);
      std::unique_lock lock(mu_);
      // Returns the flag's value: true means the peer is stopping and the reply is dropped. With
      // no delay it returns at once.
      const bool stop = stopped_.wait_for(lock, reply.delay, [this] { return stopping_; });
      lock.unlock();
      if (!stop) {
        std::string out = "HTTP/1.1 " + std::to_string(reply.status) +
                          " Peer\r\nContent-Length: " + std::to_string(reply.body.size()) +
                          "\r\nConnection: close\r\n";
        for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
        out += "\r\n" + reply.body;
        conn.write(out);
      }
    }
  }
  std::lock_guard lock(mu_);
  // Removed under the same lock that covers the close. Otherwise the destructor could shut down a
  // descriptor number that the system has since given to something else.
  openFds_.erase(fd);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

// In the body: port_ is initialised after fd_, so it cannot be written from fd_'s initialiser.
ClosedPort::ClosedPort() {
  fd_ = loopbackSocket(port_);
}
ClosedPort::~ClosedPort() {
  ::close(fd_);
}

}  // namespace veridy::testing
