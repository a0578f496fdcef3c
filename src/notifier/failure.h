#pragma once
// Delivery failures in plain words. A channel's error text says what its client saw ("dial
// 127.0.0.1:2525: Connection refused"); the people who fix the settings need what it means
// ("Nothing answers at 127.0.0.1:2525 (connection refused)"). Every page and message that reports
// a failed delivery words it here, so one failure reads the same wherever it is shown, and keeps
// the channel's text as the technical detail beneath.
//
// A fresh attempt carries what its client knew as a Failure (Result::Cause); an error text kept
// without its attempt (an outbox row) is read back into one by parseFailure. The channels write
// their texts so that nothing the words need is lost on the way.

#include <chrono>
#include <string>
#include <string_view>

namespace veridy::notifier {

struct Result;

enum class FailureKind {
  kUnknown,                // nothing more specific is known; the detail must say it
  kCertificateNotTrusted,  // the peer's certificate does not verify (issuer, name, dates)
  kCredentialsRefused,     // SMTP 535, the mail API's 401 or 403
  kConnectionRefused,      // nothing listens at the address
  kConnectFailed,          // no connection for another reason (network unreachable, ...)
  kHostNotFound,           // the name does not resolve
  kTimedOut,               // no answer within the time the peer had
  kConnectionClosed,       // the peer hung up in the middle of the conversation
  kTLSNotOffered,          // "Use TLS" is set and the mail server offers no STARTTLS
  kUnencrypted,            // no TLS offered, so the credentials were kept back
  kTLSFailed,              // the TLS handshake failed for a reason other than the certificate
  kSenderRefused,          // MAIL FROM refused for good
  kRecipientRefused,       // RCPT TO refused for good
  kPeerStatus,             // any other refusal: an SMTP reply or an HTTP status of 400 or more
  kCAFileUnusable,         // the private CA certificates file cannot be read
  kInvalidURL,             // the configured address is not one the client can use
  kCancelled,              // the attempt was stopped before an answer came
  kNotConfigured,          // the message's channel was removed from the settings
};

// Who the attempt spoke to; the words name it.
enum class FailurePeer { kMailServer, kMailAPI, kWebhook };

struct Failure {
  FailureKind kind = FailureKind::kUnknown;
  FailurePeer peer = FailurePeer::kMailServer;
  // "host:port", or the bare host name for kHostNotFound, where the failure is about reaching
  // the peer; empty otherwise.
  std::string address{};
  // The HTTP status, or the SMTP reply code; zero when the peer never answered.
  int status = 0;
  // The peer's or the system's own words: the SMTP reply, the first line of an HTTP answer,
  // the certificate's or the connection's reason, the CA file's problem.
  std::string answer{};
  // kTimedOut: how long the peer had; zero when not known.
  std::chrono::milliseconds limit{0};
};

struct FailureWords {
  std::string plain;   // one sentence for the people who fix the settings, without a full stop
  std::string detail;  // the channel's own error text
};

// The failure an error text describes; `channel` is the raw channel name it was kept with.
Failure parseFailure(std::string_view channel, std::string_view error);

// The plain sentence for a failure.
std::string plainWords(const Failure& failure);

// A failed attempt in words: from what its client knew when it has a Cause, otherwise from its
// text. A successful result has no words (both empty).
FailureWords describeFailure(const Result& result);
// An error text kept without its attempt.
FailureWords describeFailure(std::string_view channel, std::string_view error);

// The first line of a peer's answer, as failures quote it: trimmed, control characters dropped,
// cut at kAnswerLineLimit bytes on a character boundary.
inline constexpr std::size_t kAnswerLineLimit = 200;
std::string answerLine(std::string_view text);

}  // namespace veridy::notifier
