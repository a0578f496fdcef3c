#include "notifier/smtp_client.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <cctype>
#include <set>
#include <vector>

#include "base/error.h"
#include "base/quote.h"
#include "notifier/smtp_message.h"
#include "notifier/trust.h"

namespace veridy::notifier::smtp {

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;

// A reply larger than this is no SMTP server's; the cap keeps a hostile peer from growing memory.
constexpr std::size_t kMaxReply = std::size_t{64} * 1024;
// How often a wait looks at the caller's cancellation flag.
constexpr auto kPollSlice = std::chrono::milliseconds(50);

[[noreturn]] void fail(std::string_view step, std::string_view cause, Failure failure = {}) {
  throw Failed(base::Wrap(step, cause), std::move(failure));
}

Failure failureOf(FailureKind kind) {
  Failure f;
  f.kind = kind;
  return f;
}

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string redact(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
      text.replace(at, secret.size(), "[redacted]");
      at += 10;
    }
  }
  return text;
}

struct Reply {
  int code = 0;
  std::vector<std::string> lines;

  // "250 first line second line": the code and the server's text, as errors carry them.
  std::string text() const {
    std::string out = std::to_string(code);
    for (const auto& line : lines) {
      if (!line.empty()) out += " " + line;
    }
    return out;
  }
};

// What a refusing reply means for the people who fix the settings.
Failure replyFailure(std::string_view step, const Reply& reply) {
  Failure f = failureOf(FailureKind::kPeerStatus);
  f.status = reply.code;
  f.answer = reply.text();
  const bool permanent = reply.code >= 500;
  if (step == "AUTH" && reply.code == 535) f.kind = FailureKind::kCredentialsRefused;
  if (permanent && step == "MAIL FROM") f.kind = FailureKind::kSenderRefused;
  if (permanent && step == "RCPT TO") f.kind = FailureKind::kRecipientRefused;
  return f;
}

void expect(const Reply& reply, std::initializer_list<int> codes, std::string_view step) {
  if (std::find(codes.begin(), codes.end(), reply.code) != codes.end()) return;
  throw Rejected(base::Wrap(step, reply.text()), replyFailure(step, reply), step == "QUIT");
}

// The extension keywords of an EHLO reply (every line after the first), upper-cased.
std::set<std::string> extensions(const Reply& ehlo) {
  std::set<std::string> out;
  for (std::size_t i = 1; i < ehlo.lines.size(); ++i) {
    const std::string& line = ehlo.lines[i];
    std::string keyword = line.substr(0, line.find(' '));
    std::transform(keyword.begin(), keyword.end(), keyword.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    out.insert(std::move(keyword));
  }
  return out;
}

bool closedByPeer(const ErrorCode& ec) {
  return ec == asio::error::eof || ec == ssl::error::stream_truncated;
}

std::string describe(const ErrorCode& ec) {
  if (closedByPeer(ec)) return "connection closed by the server";
  if (ec == asio::error::not_found) return "reply too long";
  return ec.message();
}

// A failed resolve or connect of `hostPort`.
Failure dialFailure(const ErrorCode& ec, const std::string& host, const std::string& hostPort) {
  Failure f = failureOf(FailureKind::kConnectFailed);
  f.address = hostPort;
  if (ec == asio::error::connection_refused) {
    f.kind = FailureKind::kConnectionRefused;
  } else if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again ||
             ec == asio::error::no_data) {
    f.kind = FailureKind::kHostNotFound;
    f.address = host;
  }
  return f;
}

// One connection: plain TCP, upgraded to TLS in place by STARTTLS or from the first byte.
// Every wait runs the call's own io_context in short slices until the operation completes, its
// deadline passes or the caller cancels; a stopped operation closes the socket and is still run
// to completion, so no handler outlives the frame that started it.
class Connection {
 public:
  Connection(asio::io_context& io, const Context& ctx, const Submission& submission,
             const ClientOptions& options)
      : io_(io),
        ctx_(ctx),
        submission_(submission),
        options_(options),
        resolver_(io),
        socket_(io) {}

  // Connects before `connectDeadline`; from then on the conversation has `options.limit`.
  void open(Clock::time_point connectDeadline) {
    const std::string hostPort = submission_.host + ":" + std::to_string(submission_.port);
    phaseStart_ = Clock::now();
    tcp::resolver::results_type endpoints;
    auto outcome = run(connectDeadline, "dial " + hostPort, [&](auto done) {
      resolver_.async_resolve(
          submission_.host, std::to_string(submission_.port),
          [&endpoints, done](const ErrorCode& ec, tcp::resolver::results_type results) {
            endpoints = std::move(results);
            done(ec, 0);
          });
    });
    if (outcome.ec) {
      fail("dial " + hostPort, describe(outcome.ec),
           dialFailure(outcome.ec, submission_.host, hostPort));
    }
    outcome = run(connectDeadline, "dial " + hostPort, [&](auto done) {
      asio::async_connect(socket_, endpoints,
                          [done](const ErrorCode& ec, const tcp::endpoint&) { done(ec, 0); });
    });
    if (outcome.ec) {
      fail("dial " + hostPort, describe(outcome.ec),
           dialFailure(outcome.ec, submission_.host, hostPort));
    }
    phaseStart_ = Clock::now();
    deadline_ = std::min(ctx_.deadline, phaseStart_ + options_.limit);
  }

  // The TLS handshake over the open socket, the certificate verified against the configured host.
  void startTLS() {
    if (!buffer_.empty()) {
      // Anything read before the handshake was sent in the clear by someone; acting on it after
      // the upgrade would let an attacker inject replies into the protected conversation.
      fail("STARTTLS", "the server sent data before the TLS handshake");
    }
    try {
      tlsContext_.emplace(ssl::context::tls_client);
      SSL_CTX_set_min_proto_version(tlsContext_->native_handle(), TLS1_2_VERSION);
      tlsContext_->set_verify_mode(ssl::verify_peer);
      tlsContext_->set_default_verify_paths();
    } catch (const boost::system::system_error& e) {
      fail("TLS setup", describe(e.code()));
    }
    if (!options_.caFile.empty()) {
      try {
        trustCAFile(SSL_CTX_get_cert_store(tlsContext_->native_handle()), options_.caFile);
      } catch (const base::Error& e) {
        fail("TLS setup", e.what(), failureOf(FailureKind::kCAFileUnusable));
      }
    }
    tls_.emplace(socket_, *tlsContext_);
    SSL* handle = tls_->native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(handle);
    const std::string& host = submission_.host;
    ErrorCode notAnAddress;
    asio::ip::make_address(host, notAnAddress);
    const bool named = notAnAddress.failed();
    if (named) {
      SSL_set_tlsext_host_name(handle, host.c_str());
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    }
    const int pinned = named ? X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size())
                             : X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    if (pinned != 1) fail("TLS setup", "cannot verify certificates for host " + base::Quote(host));

    const auto outcome = run(deadline_, "TLS handshake", [&](auto done) {
      tls_->async_handshake(ssl::stream_base::client, [done](const ErrorCode& ec) { done(ec, 0); });
    });
    if (!outcome.ec) return;
    const long verified = SSL_get_verify_result(handle);
    if (verified != X509_V_OK) {
      fail("TLS handshake",
           std::string("certificate verify failed: ") + X509_verify_cert_error_string(verified),
           failureOf(FailureKind::kCertificateNotTrusted));
    }
    fail("TLS handshake", describe(outcome.ec),
         failureOf(closedByPeer(outcome.ec) ? FailureKind::kConnectionClosed
                                            : FailureKind::kTLSFailed));
  }

  bool encrypted() const { return tls_.has_value(); }

  Reply read(std::string_view step) {
    Reply reply;
    std::size_t total = 0;
    for (;;) {
      const auto outcome = run(deadline_, step, [&](auto done) {
        withStream([&](auto& stream) {
          asio::async_read_until(stream, asio::dynamic_buffer(buffer_, kMaxReply), '\n',
                                 [done](const ErrorCode& ec, std::size_t n) { done(ec, n); });
        });
      });
      if (outcome.ec) fail(step, describe(outcome.ec), streamFailure(outcome.ec));
      std::string line = buffer_.substr(0, outcome.n - 1);
      buffer_.erase(0, outcome.n);
      if (line.ends_with('\r')) line.pop_back();
      total += outcome.n;

      const bool wellFormed = line.size() >= 3 &&
                              std::isdigit(static_cast<unsigned char>(line[0])) &&
                              std::isdigit(static_cast<unsigned char>(line[1])) &&
                              std::isdigit(static_cast<unsigned char>(line[2])) &&
                              (line.size() == 3 || line[3] == ' ' || line[3] == '-');
      const int code = wellFormed ? std::stoi(line.substr(0, 3)) : 0;
      if (!wellFormed || (!reply.lines.empty() && code != reply.code)) {
        fail(step, "malformed reply " + base::Quote(line.substr(0, 80)));
      }
      if (total > kMaxReply) fail(step, "reply too long");
      reply.code = code;
      reply.lines.push_back(line.size() > 4 ? line.substr(4) : "");
      if (line.size() == 3 || line[3] == ' ') return reply;
    }
  }

  void write(std::string_view bytes, std::string_view step) {
    const auto outcome = run(deadline_, step, [&](auto done) {
      withStream([&](auto& stream) {
        asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()),
                          [done](const ErrorCode& ec, std::size_t n) { done(ec, n); });
      });
    });
    if (outcome.ec) fail(step, describe(outcome.ec), streamFailure(outcome.ec));
  }

  // Sends one command line and reads its reply. A line break inside would start a second
  // command that nobody wrote, so such a line is refused.
  Reply command(std::string_view line, std::string_view step) {
    if (line.find_first_of("\r\n") != std::string_view::npos)
      fail(step, "command contains a line break");
    write(std::string(line) + "\r\n", step);
    return read(step);
  }

  // A courtesy exchange whose outcome changes nothing: the call already has its result.
  void commandQuietly(std::string_view line) {
    try {
      command(line, line);
    } catch (const std::exception&) {
    }
  }

  void close() {
    ErrorCode ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

 private:
  struct Outcome {
    bool done = false;
    ErrorCode ec;
    std::size_t n = 0;
  };

  static Failure streamFailure(const ErrorCode& ec) {
    return failureOf(closedByPeer(ec) ? FailureKind::kConnectionClosed : FailureKind::kUnknown);
  }

  template <typename F>
  void withStream(F&& f) {
    if (tls_) {
      f(*tls_);
    } else {
      f(socket_);
    }
  }

  // Starts an operation through `start(done)` and runs the io_context until `done` is called.
  // A passed deadline or a cancelled caller ends the operation and throws.
  template <typename Start>
  Outcome run(Clock::time_point deadline, std::string_view step, Start&& start) {
    Outcome outcome;
    start([&outcome](const ErrorCode& ec, std::size_t n) {
      outcome.done = true;
      outcome.ec = ec;
      outcome.n = n;
    });
    enum class Stop { kNone, kTimedOut, kCancelled } stop = Stop::kNone;
    io_.restart();
    while (!outcome.done) {
      auto wait = kPollSlice;
      if (stop == Stop::kNone) {
        const auto now = Clock::now();
        if (ctx_.cancelled && ctx_.cancelled->load()) {
          stop = Stop::kCancelled;
        } else if (now >= deadline) {
          stop = Stop::kTimedOut;
        } else {
          wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
        }
        if (stop != Stop::kNone) abort();
      }
      io_.run_one_for(wait);
      if (io_.stopped()) io_.restart();
    }
    if (stop == Stop::kTimedOut) {
      // The time this phase (connecting, or the conversation) had, whichever deadline bound it.
      const auto allowed = std::chrono::ceil<std::chrono::milliseconds>(deadline - phaseStart_);
      Failure f = failureOf(FailureKind::kTimedOut);
      f.limit = allowed;
      fail(step, "timed out after " + std::to_string(allowed.count()) + " ms", std::move(f));
    }
    if (stop == Stop::kCancelled) fail(step, "cancelled", failureOf(FailureKind::kCancelled));
    return outcome;
  }

  void abort() {
    ErrorCode ignored;
    resolver_.cancel();
    socket_.cancel(ignored);
    socket_.close(ignored);
  }

  asio::io_context& io_;
  const Context& ctx_;
  const Submission& submission_;
  const ClientOptions& options_;
  tcp::resolver resolver_;
  tcp::socket socket_;
  std::optional<ssl::context> tlsContext_;
  std::optional<ssl::stream<tcp::socket&>> tls_;
  std::string buffer_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point phaseStart_ = Clock::now();
};

bool isASCII(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// EHLO, or HELO when the server refuses it; the extensions the server offers.
std::set<std::string> hello(Connection& conn, const std::string& host) {
  const Reply ehlo = conn.command("EHLO " + host, "EHLO");
  if (ehlo.code == 250) return extensions(ehlo);
  expect(conn.command("HELO " + host, "HELO"), {250}, "HELO");
  return {};
}

// A new connection up to the server's greeting and the EHLO/HELO exchange; TLS from the first
// byte when `implicitTLS`.
std::set<std::string> greet(Connection& conn, Clock::time_point connectDeadline, bool implicitTLS,
                            const std::string& host) {
  conn.open(connectDeadline);
  if (implicitTLS) conn.startTLS();
  expect(conn.read("greeting"), {220}, "greeting");
  return hello(conn, host);
}

void converse(const Context& ctx, const Submission& s, const ClientOptions& options,
              const std::string& initialResponse) {
  const Clock::time_point connectDeadline = ctx.limitedTo(options.limit).deadline;
  asio::io_context io;  // one per call: calls run on many threads at once
  Connection conn(io, ctx, s, options);

  const std::string helloName = helloArgument(options.helloName);
  std::set<std::string> offered =
      greet(conn, connectDeadline, s.tls == TLSMode::kImplicit, helloName);
  if (!conn.encrypted()) {
    if (offered.contains("STARTTLS")) {
      expect(conn.command("STARTTLS", "STARTTLS"), {220}, "STARTTLS");
      conn.startTLS();
      offered = hello(conn, helloName);
    } else if (s.tls == TLSMode::kRequireStartTLS) {
      fail("STARTTLS", "the server does not offer STARTTLS and TLS is required",
           failureOf(FailureKind::kTLSNotOffered));
    }
  }

  if (s.auth) {
    if (!conn.encrypted() && !isLocalHost(s.host)) {
      conn.commandQuietly("QUIT");
      throw Failed("unencrypted connection", failureOf(FailureKind::kUnencrypted));
    }
    const Reply reply = conn.command("AUTH PLAIN " + initialResponse, "AUTH");
    if (reply.code != 235) {
      conn.commandQuietly("*");
      conn.commandQuietly("QUIT");
      throw Rejected(base::Wrap("AUTH", reply.text()), replyFailure("AUTH", reply), false);
    }
  }

  std::string mailFrom = "MAIL FROM:<" + s.from + ">";
  if (offered.contains("8BITMIME")) mailFrom += " BODY=8BITMIME";
  // RFC 6531 asks for the parameter only when the envelope needs it; a server may treat a
  // message sent with it differently, and one without the extension refuses it.
  if (offered.contains("SMTPUTF8") && !(isASCII(s.from) && isASCII(s.to))) mailFrom += " SMTPUTF8";
  expect(conn.command(mailFrom, "MAIL FROM"), {250}, "MAIL FROM");
  expect(conn.command("RCPT TO:<" + s.to + ">", "RCPT TO"), {250, 251}, "RCPT TO");
  expect(conn.command("DATA", "DATA"), {354}, "DATA");
  conn.write(dataTransparency(s.message), "DATA");
  expect(conn.read("DATA"), {250}, "DATA");
  // The message is accepted by now, but a server that does not close the session properly is
  // reported all the same.
  expect(conn.command("QUIT", "QUIT"), {221}, "QUIT");
  conn.close();
}

}  // namespace

std::string helloArgument(const std::string& name) {
  if (name.empty()) {
    char buffer[256] = {};
    if (::gethostname(buffer, sizeof buffer - 1) != 0 || buffer[0] == '\0') return "localhost";
    return buffer;
  }
  ErrorCode notAnAddress;
  const auto address = asio::ip::make_address(name, notAnAddress);
  if (notAnAddress.failed()) return name;
  return address.is_v6() ? "[IPv6:" + name + "]" : "[" + name + "]";
}

bool isLocalHost(const std::string& host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

void Submit(const Context& ctx, const Submission& submission, const ClientOptions& options) {
  std::vector<std::string> secrets;
  std::string initialResponse;
  if (submission.auth) {
    // RFC 4616: an empty authorization identity, the user name and the password.
    initialResponse =
        base64(std::string(1, '\0') + submission.auth->username + '\0' + submission.auth->password);
    secrets = {submission.auth->password, initialResponse};
  }
  // A server may echo what it was sent; its reply never carries the credentials onward.
  const auto redacted = [&secrets](const Failed& e) {
    Failure cause = e.cause();
    cause.answer = redact(std::move(cause.answer), secrets);
    return cause;
  };
  try {
    converse(ctx, submission, options, initialResponse);
  } catch (const Rejected& e) {
    throw Rejected(redact(e.what(), secrets), redacted(e), e.messageAccepted());
  } catch (const Failed& e) {
    throw Failed(redact(e.what(), secrets), redacted(e));
  } catch (const std::exception& e) {
    throw Failed(redact(e.what(), secrets), Failure{});
  }
}

}  // namespace veridy::notifier::smtp

// Asio's TLS layer is compiled once, here, like the rest of Asio in the http component.
#include <boost/asio/ssl/impl/src.hpp>
