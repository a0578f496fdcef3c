#pragma once
// One SMTP (RFC 5321) submission over its own connection: greeting, EHLO with this service's own
// host name (never the server's), STARTTLS whenever offered (or TLS from the first byte), AUTH
// PLAIN, one sender, one recipient, DATA and QUIT, the whole conversation under one deadline. A
// small blocking client over Asio and OpenSSL; Asio stays out of this header.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "notifier/failure.h"
#include "notifier/notifier.h"

namespace veridy::notifier::smtp {

enum class TLSMode {
  kOpportunistic,    // STARTTLS when the server offers it, otherwise plain text
  kRequireStartTLS,  // STARTTLS or fail: the conversation never goes on unencrypted
  kImplicit,         // TLS from the first byte (submission over TLS, RFC 8314)
};

struct Credentials {
  std::string username;
  std::string password;
};

struct Submission {
  std::string host;  // dial host and the name the certificate must carry
  std::uint16_t port = 0;
  TLSMode tls = TLSMode::kOpportunistic;
  std::optional<Credentials> auth;
  std::string from;     // envelope sender (bare address)
  std::string to;       // envelope recipient
  std::string message;  // message bytes; the client applies the DATA transparency rules
};

struct ClientOptions {
  // Bounds the connection attempts of the call, and the conversation on each connection from
  // the moment it opens.
  std::chrono::milliseconds limit = std::chrono::seconds(10);
  // Certificate authorities to trust besides the system's store, PEM; empty: the system's alone.
  std::string caFile{};
  // The name this client gives in EHLO and HELO: a host name or an IP address (sent as an
  // address literal); empty means the machine's own name.
  std::string helloName{};
};

// A submission that ended early, with what the client knew of why.
class Failed : public base::Error {
 public:
  Failed(const std::string& message, Failure cause)
      : base::Error(message), cause_(std::move(cause)) {}
  const Failure& cause() const noexcept { return cause_; }

 private:
  Failure cause_;
};

// The server answered a step with a reply it did not expect. A 4xx reply is transient (try
// again later), a 5xx permanent; a refused QUIT comes after the server accepted the message.
class Rejected : public Failed {
 public:
  Rejected(const std::string& message, Failure cause, bool messageAccepted)
      : Failed(message, std::move(cause)),
        code_(this->cause().status),
        messageAccepted_(messageAccepted) {}
  int code() const noexcept { return code_; }
  bool transient() const noexcept { return code_ >= 400 && code_ < 500; }
  bool messageAccepted() const noexcept { return messageAccepted_; }

 private:
  int code_;
  bool messageAccepted_;
};

// Runs the submission under `ctx` (its deadline and cancellation also hold). Throws Rejected for
// an unexpected reply, otherwise Failed; the text says which step failed ("<step>: <cause>"),
// with the server's reply code and text where there is one, and never holds the password.
void Submit(const Context& ctx, const Submission& submission, const ClientOptions& options);

// The EHLO argument for `name` (see ClientOptions::helloName): "[192.0.2.1]" and
// "[IPv6:2001:db8::1]" for addresses, the machine's name (gethostname) when `name` is empty, and
// "localhost" when even that is unknown.
std::string helloArgument(const std::string& name);

// The host names for which credentials may travel without TLS.
bool isLocalHost(const std::string& host);

}  // namespace veridy::notifier::smtp
