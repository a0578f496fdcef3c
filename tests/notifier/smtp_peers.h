#pragma once
// The peers of the e-mail channel's tests, each started and stopped by the test on a free port:
// a real SMTP server (aiosmtpd, Debian's python3-aiosmtpd) that records what it received, a
// scripted stand-in for what real servers rarely do, and throw-away TLS certificates.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/tempdir.h"

namespace veridy::testing {

// A CA and two server certificates it signed: one for localhost and 127.0.0.1, one for a name
// the tests never dial.
struct Certificates {
  std::string caFile;
  std::string goodCert, goodKey;
  std::string wrongNameCert, wrongNameKey;
};

inline void runOpenSSL(const std::vector<std::string>& args) {
  Process p("/usr/bin/openssl", args);
  ASSERT_EQ(p.wait(), 0) << "openssl " << args.front() << ": " << p.err();
}

inline Certificates MakeCertificates(const TempDir& dir) {
  const std::vector<std::string> ecKey = {"-newkey", "ec", "-pkeyopt",
                                          "ec_paramgen_curve:prime256v1", "-nodes"};
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  Certificates c;
  c.caFile = dir.file("ca.pem");
  runOpenSSL(with({"req", "-x509"}, with(ecKey, {"-keyout", dir.file("ca.key"), "-out", c.caFile,
                                                 "-days", "1", "-subj", "/CN=Veridy Test CA"})));
  auto issue = [&](const std::string& name, const std::string& altNames) {
    WriteFile(dir.file(name + ".ext"),
              "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
              "subjectAltName=" +
                  altNames + "\n");
    runOpenSSL(with({"req"}, with(ecKey, {"-keyout", dir.file(name + ".key"), "-out",
                                          dir.file(name + ".csr"), "-subj", "/CN=" + name})));
    runOpenSSL({"x509", "-req", "-in", dir.file(name + ".csr"), "-CA", c.caFile, "-CAkey",
                dir.file("ca.key"), "-CAcreateserial", "-days", "1", "-extfile",
                dir.file(name + ".ext"), "-out", dir.file(name + ".pem")});
  };
  issue("good", "DNS:localhost,IP:127.0.0.1");
  issue("wrong", "DNS:wrong.example");
  c.goodCert = dir.file("good.pem");
  c.goodKey = dir.file("good.key");
  c.wrongNameCert = dir.file("wrong.pem");
  c.wrongNameKey = dir.file("wrong.key");
  return c;
}

inline std::string FromHex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// aiosmtpd, run from smtp_peer.py by the system's Python (the one that has the package).
class SMTPPeer {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    std::string cert{}, key{};  // a certificate: STARTTLS offered (or TLS from the first byte)
    bool implicitTLS = false;
    std::string user{}, password{};  // AUTH accepted for these
    bool smtputf8 = false;
  };

  SMTPPeer(const TempDir& dir, const Options& o) : record_(dir.file("peer-record.jsonl")) {
    std::vector<std::string> args = {VERIDY_SMTP_PEER_SCRIPT, "--host", o.host, "--record",
                                     record_};
    if (!o.cert.empty()) args.insert(args.end(), {"--cert", o.cert, "--key", o.key});
    if (o.implicitTLS) args.emplace_back("--implicit-tls");
    if (!o.user.empty()) args.insert(args.end(), {"--user", o.user, "--password", o.password});
    if (o.smtputf8) args.emplace_back("--smtputf8");
    process_ = std::make_unique<Process>("/usr/bin/python3", args);
    if (!process_->waitForStderr("listening on ")) {
      ADD_FAILURE() << "the SMTP peer did not start: " << process_->err();
      return;
    }
    const std::string& err = process_->err();
    port_ = static_cast<std::uint16_t>(std::stoi(err.substr(err.find("listening on ") + 13)));
  }

  std::uint16_t port() const { return port_; }

  // The events recorded so far, optionally of one kind ("ehlo", "auth", "mail", "data", "quit").
  std::vector<nlohmann::json> events(const std::string& kind = "") const {
    std::vector<nlohmann::json> out;
    std::istringstream in(ReadFile(record_));
    for (std::string line; std::getline(in, line);) {
      auto event = nlohmann::json::parse(line);
      if (kind.empty() || event["event"] == kind) out.push_back(std::move(event));
    }
    return out;
  }

 private:
  std::string record_;
  std::unique_ptr<Process> process_;
  std::uint16_t port_ = 0;
};

// A scripted SMTP stand-in: greets (or stays silent when the greeting is empty), answers each
// command with the reply of the first rule whose command starts the line ("{line}" in a reply
// is the line itself; an empty reply closes the connection), takes DATA content up to the lone
// "." (whose rule is "."), and records every line it reads.
class StandIn {
 public:
  struct Rule {
    std::string command;
    std::string reply;
  };

  // A well-behaved server; `changes` replace the rules of the same commands.
  static std::vector<Rule> Script(const std::vector<Rule>& changes = {}) {
    std::vector<Rule> rules = {{"EHLO", "250-standin\r\n250 8BITMIME"},
                               {"HELO", "250 standin"},
                               {"MAIL FROM", "250 OK"},
                               {"RCPT TO", "250 OK"},
                               {"DATA", "354 go ahead"},
                               {".", "250 queued"},
                               {"QUIT", "221 bye"}};
    for (const auto& change : changes) {
      for (auto& rule : rules) {
        if (rule.command == change.command) rule.reply = change.reply;
      }
    }
    for (const auto& change : changes) {
      bool known = false;
      for (const auto& rule : rules) known = known || rule.command == change.command;
      if (!known) rules.insert(rules.begin(), change);
    }
    return rules;
  }

  StandIn(std::string greeting, std::vector<Rule> rules, const std::string& address = "127.0.0.1")
      : greeting_(std::move(greeting)), rules_(std::move(rules)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "stand-in: cannot listen on " << address;
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~StandIn() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }

  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  std::uint16_t port() const { return port_; }
  int connections() const { return connections_; }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  // Waits until fd is readable or the stand-in stops; false when it stopped.
  bool readable(int fd) const {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

  void serve() {
    while (readable(listener_)) {
      const int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      ++connections_;
      converse(conn);
      ::close(conn);
    }
  }

  void converse(int conn) {
    if (!greeting_.empty()) send(conn, greeting_);
    std::string buffer;
    bool inData = false;
    char chunk[4096];
    while (readable(conn)) {
      const ssize_t n = ::read(conn, chunk, sizeof chunk);
      if (n <= 0) return;
      buffer.append(chunk, static_cast<std::size_t>(n));
      for (auto end = buffer.find("\r\n"); end != std::string::npos; end = buffer.find("\r\n")) {
        const std::string line = buffer.substr(0, end);
        buffer.erase(0, end + 2);
        {
          std::lock_guard lock(mu_);
          lines_.push_back(line);
        }
        if (inData && line != ".") continue;
        inData = false;
        const Rule* rule = match(line);
        if (rule == nullptr) {
          send(conn, "500 unrecognized command");
          continue;
        }
        if (rule->reply.empty()) return;
        std::string reply = rule->reply;
        if (const auto at = reply.find("{line}"); at != std::string::npos)
          reply.replace(at, 6, line);
        send(conn, reply);
        if (rule->command == "DATA" && reply.starts_with("354")) inData = true;
        if (rule->command == "QUIT") return;
      }
    }
  }

  const Rule* match(const std::string& line) const {
    for (const auto& rule : rules_) {
      if (rule.command == "." ? line == "." : line.starts_with(rule.command)) return &rule;
    }
    return nullptr;
  }

  static void send(int conn, const std::string& reply) {
    const std::string bytes = reply + "\r\n";
    [[maybe_unused]] const auto n = ::send(conn, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }

  std::string greeting_;
  std::vector<Rule> rules_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::thread thread_;
};

}  // namespace veridy::testing
