#pragma once
// A raw HTTP/1.1 client over a plain loopback socket, and the port a started executable
// announces: for tests that load the real server from many threads without any HTTP library.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <regex>
#include <string>
#include <string_view>

#include "support/process.h"

namespace veridy::testing {

using namespace std::chrono_literals;

// One HTTP/1.1 connection over a plain socket. Sends and receives time out, so a server that
// stops answering fails the test instead of hanging it; a dead server is never a SIGPIPE.
class Connection {
 public:
  struct Answer {
    int status = 0;  // 0: no complete answer
    std::string body;
  };

  explicit Connection(std::uint16_t port, std::chrono::milliseconds timeout = 5s)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) return;
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool connected() const { return connected_; }

  bool Send(std::string_view bytes) {
    while (connected_ && !bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return connected_;
  }

  // Reads one answer framed by Content-Length; what follows stays for the next one.
  Answer Read() {
    Answer a;
    std::size_t headEnd = std::string::npos;
    while ((headEnd = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return a;
    }
    const std::string head = buf_.substr(0, headEnd);
    std::smatch m;
    if (!std::regex_search(head, m, std::regex(R"(^HTTP/1\.1 (\d{3}))"))) return a;
    const int status = std::stoi(m[1]);
    std::size_t length = 0;
    if (std::regex_search(head, m,
                          std::regex(R"(\r\nContent-Length:\s*(\d+))", std::regex::icase))) {
      length = std::stoul(m[1]);
    }
    while (buf_.size() < headEnd + 4 + length) {
      if (!fill()) return a;
    }
    a.status = status;
    a.body = buf_.substr(headEnd + 4, length);
    buf_.erase(0, headEnd + 4 + length);
    return a;
  }

 private:
  bool fill() {
    char chunk[8192];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  bool connected_ = false;
  std::string buf_;
};

// The port the server announces on standard output; 0 when it never does.
inline std::uint16_t announcedPort(Process& p) {
  const std::regex banner(R"(\(port (\d+)\))");
  for (int i = 0; i < 500; ++i) {
    std::smatch m;
    const std::string out = p.out();
    if (std::regex_search(out, m, banner)) return static_cast<std::uint16_t>(std::stoi(m[1]));
    p.waitForStderr("\x01", 20ms);  // reads what the server wrote meanwhile
  }
  return 0;
}

}  // namespace veridy::testing
