/*
 * Turns the error text of a failed delivery into a Failure (kind, peer, address, status, time
 * limit) and that into one sentence for a person. describeFailure takes the cause a Result already
 * carries, or else has parseFailure choose by channel and marker between the readers for SMTP,
 * HTTP transport and HTTP status text; plainWords then writes the sentence. The functions share no
 * state, but the readers match the exact wording of texts built elsewhere, so a reworded error
 * there loses its specific sentence here. The order of the tests matters, because several patterns
 * overlap.
 */
#include "notifier/failure.h"

#include <boost/beast/http/status.hpp>
#include <cctype>
#include <charconv>
#include <optional>

#include "base/strings.h"
#include "notifier/notifier.h"

namespace veridy::notifier {

namespace {

// The prefixes the channels put before a transport error or an answer (see relaybox.cpp,
// webhook.cpp and the outbox queue).
constexpr std::string_view kRelayboxFailed = "relaybox send failed: ";
// The leading space belongs to the marker: these are searched for inside the text, after whatever
// the channel put first, while the relaybox prefix must open it.
constexpr std::string_view kWebhookRequestFailed = " webhook request failed: ";
constexpr std::string_view kWebhookStatus = " webhook returned status ";
constexpr std::string_view kNoLongerConfigured = " is no longer configured";
constexpr std::string_view kCAFile = "private CA file";

// Reads digits from the very first character and stops at the first other one: "535 5.7.8 no"
// gives 535. Leading space, no digits or a number too large for long gives nothing.
std::optional<long> leadingNumber(std::string_view text) {
  long n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  return n;
}

// The number after `marker` ("timed out after 300 milliseconds" → 300).
std::optional<long> numberAfter(std::string_view text, std::string_view marker) {
  // The first occurrence decides, and the number must follow the marker directly.
  const auto at = text.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  return leadingNumber(text.substr(at + marker.size()));
}

// "::1" and "587" give "[::1]:587"; the port stays text and is not checked.
std::string hostPort(std::string_view host, std::string_view port) {
  std::string out(host);
  // A bare IPv6 address gets its brackets, as URLs write it.
  if (out.find(':') != std::string::npos && !out.starts_with('[')) out = "[" + out + "]";
  return out + ":" + std::string(port);
}

// Drops the port after the last colon: "[::1]:25" gives "[::1]". An address ending in a bracket
// has no port and is returned whole.
std::string_view hostOf(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos || address.ends_with(']')) return address;
  return address.substr(0, colon);
}

// ---- reading an SMTP client's text: "<step>: <cause or reply>" ----------------------------

Failure smtpFailure(std::string_view text) {
  Failure f;
  f.peer = FailurePeer::kMailServer;
  // This text has no step before it, so it must be recognised before the split below gives up on
  // it.
  if (text == "unencrypted connection") {
    f.kind = FailureKind::kUnencrypted;
    return f;
  }
  // Colon and space together separate the step, so the colon before a port does not: "dial
  // mail.example.com:587: Connection refused" splits after 587.
  const auto colon = text.find(": ");
  if (colon == std::string_view::npos) return f;
  std::string_view step = text.substr(0, colon);
  const std::string_view rest = text.substr(colon + 2);

  // Connection failures are settled apart from the later steps because here the step itself holds
  // the address. A cause not listed, such as the "invalid port" of EmailNotifier::send, ends as
  // kConnectFailed.
  if (step.starts_with("dial ")) {
    f.address = std::string(step.substr(5));
    if (rest == "Connection refused") {
      f.kind = FailureKind::kConnectionRefused;
    } else if (rest.starts_with("Host not found") ||
               rest.find("does not have associated data") != std::string_view::npos) {
      f.kind = FailureKind::kHostNotFound;
      // The name is what could not be found, so the port is left out of the sentence.
      f.address = std::string(hostOf(f.address));
    } else if (rest.starts_with("timed out")) {
      f.kind = FailureKind::kTimedOut;
      f.address.clear();
      // A text without a number gives 0, which plainWords takes as a limit not known.
      f.limit = std::chrono::milliseconds(numberAfter(rest, "after ").value_or(0));
    } else if (rest == "cancelled") {
      f.kind = FailureKind::kCancelled;
      f.address.clear();
    } else {
      f.kind = FailureKind::kConnectFailed;
    }
    return f;
  }
  if (rest.starts_with("timed out")) {
    f.kind = FailureKind::kTimedOut;
    f.limit = std::chrono::milliseconds(numberAfter(rest, "after ").value_or(0));
    return f;
  }
  if (rest == "cancelled") {
    f.kind = FailureKind::kCancelled;
    return f;
  }
  if (rest == "connection closed by the server") {
    f.kind = FailureKind::kConnectionClosed;
    return f;
  }
  // Only the missing offer is caught here; a numbered reply to STARTTLS goes on to the reply
  // reading below.
  if (step == "STARTTLS" && rest.starts_with("the server does not offer STARTTLS")) {
    f.kind = FailureKind::kTLSNotOffered;
    return f;
  }
  if (step == "TLS setup" && rest.starts_with(kCAFile)) {
    f.kind = FailureKind::kCAFileUnusable;
    return f;
  }
  // Time-outs, cancellation and a closed connection during the handshake have already returned
  // above, so what is left concerns TLS itself.
  if (step == "TLS handshake") {
    f.kind = rest.starts_with("certificate verify failed") ? FailureKind::kCertificateNotTrusted
                                                           : FailureKind::kTLSFailed;
    return f;
  }
  // A reply: three digits, then the server's text.
  const auto code = leadingNumber(rest);
  // A cause that is not a reply has no leading number and leaves with no status set; a number
  // outside 200 to 599 is not taken for a reply code either.
  if (!code || *code < 200 || *code > 599 || rest.size() < 3) return f;
  f.status = static_cast<int>(*code);
  // The code stays at the front of the answer, which is why plainWords prints a mail server's
  // answer without adding the status again.
  f.answer = std::string(rest);
  // The general kind comes first and the lines below narrow it. A 4xx to MAIL FROM or RCPT TO
  // keeps it, since that is a temporary refusal and says nothing final about the address: 450
  // stays kPeerStatus, 550 to RCPT TO becomes kRecipientRefused.
  f.kind = FailureKind::kPeerStatus;
  if (step == "AUTH" && f.status == 535) f.kind = FailureKind::kCredentialsRefused;
  if (f.status >= 500 && step == "MAIL FROM") f.kind = FailureKind::kSenderRefused;
  if (f.status >= 500 && step == "RCPT TO") f.kind = FailureKind::kRecipientRefused;
  return f;
}

// ---- reading an HTTP client's text (http_post.cpp, over libcurl) -------------------------

Failure transportFailure(std::string_view text, FailurePeer peer) {
  Failure f;
  f.peer = peer;
  if (text.starts_with("TLS setup: ") && text.find(kCAFile) != std::string_view::npos) {
    f.kind = FailureKind::kCAFileUnusable;
  } else if (text == "request cancelled") {
    f.kind = FailureKind::kCancelled;
  } else if (text.starts_with("deadline exceeded")) {
    f.kind = FailureKind::kTimedOut;
  } else if (text.starts_with("invalid URL") || text.starts_with("unsupported URL scheme")) {
    f.kind = FailureKind::kInvalidURL;
  } else if (constexpr std::string_view kResolve = "Could not resolve host: ";
             text.starts_with(kResolve)) {
    f.kind = FailureKind::kHostNotFound;
    f.address = std::string(base::TrimSpace(text.substr(kResolve.size())));
  } else if (constexpr std::string_view kConnect = "Failed to connect to ";
             text.starts_with(kConnect)) {
    // "Failed to connect to <host> port <port> after <n> ms: <reason>"
    const std::string_view rest = text.substr(kConnect.size());
    const auto portAt = rest.find(" port ");
    if (portAt != std::string_view::npos) {
      // 6 is the length of " port ". With no space after the port, the count becomes very large
      // and substr stops at the end of the text.
      const std::string_view port =
          rest.substr(portAt + 6, rest.find(' ', portAt + 6) - portAt - 6);
      f.address = hostPort(rest.substr(0, portAt), port);
    }
    // The host and port are read before the reason, so a refused connection and the general case
    // can both name the address.
    if (text.ends_with("(Connection refused)")) {
      f.kind = FailureKind::kConnectionRefused;
    } else if (text.find("Timeout was reached") != std::string_view::npos) {
      f.kind = FailureKind::kTimedOut;
      f.address.clear();
      f.limit = std::chrono::milliseconds(numberAfter(rest, " after ").value_or(0));
    } else {
      f.kind = FailureKind::kConnectFailed;
    }
  } else if (const auto ms = numberAfter(text, "timed out after ")) {
    // Reached by time-outs after or outside connecting, for which the marker may stand anywhere
    // but needs a number: "Operation timed out after 300 milliseconds" gives 300.
    f.kind = FailureKind::kTimedOut;
    f.limit = std::chrono::milliseconds(*ms);
  } else if (text.starts_with("SSL certificate problem: ") ||
             (text.starts_with("SSL: ") && text.find("certificate") != std::string_view::npos)) {
    // Must come before the plain search for "SSL", which would match these texts too and hide that
    // the certificate is at fault.
    f.kind = FailureKind::kCertificateNotTrusted;
  } else if (text.find("SSL") != std::string_view::npos) {
    // libcurl's other TLS complaints name OpenSSL or its routines.
    f.kind = FailureKind::kTLSFailed;
  }
  return f;
}

// "<status>: <body>" after the relaybox prefix, or "<status>[: <first line>]" of a webhook.
Failure statusFailure(std::string_view text, FailurePeer peer) {
  // "404: no such hook" gives status 404 and the answer "no such hook"; "404" alone leaves the
  // answer empty. Text without a leading number keeps just the peer.
  Failure f;
  f.peer = peer;
  const auto status = leadingNumber(text);
  if (!status) return f;
  f.status = static_cast<int>(*status);
  if (const auto colon = text.find(':'); colon != std::string_view::npos) {
    f.answer = answerLine(text.substr(colon + 1));
  }
  // 401 and 403 mean a refused key for the mail API alone; from a webhook they are reported as the
  // status they are.
  f.kind = peer == FailurePeer::kMailAPI && (f.status == 401 || f.status == 403)
               ? FailureKind::kCredentialsRefused
               : FailureKind::kPeerStatus;
  return f;
}

// ---- the words -----------------------------------------------------------------------------

std::string peerName(FailurePeer peer) {
  switch (peer) {
    case FailurePeer::kMailServer:
      return "The mail server";
    case FailurePeer::kMailAPI:
      return "The mail API";
    case FailurePeer::kWebhook:
      return "The webhook";
  }
  return "The server";
}

// "10 seconds", "1 second", "0.3 seconds".
std::string durationWords(std::chrono::milliseconds limit) {
  const long long ms = limit.count();
  // The limit is 950 because from there tenths would round to 10 and print "0.10": 949 gives "0.9
  // seconds", 950 gives "1 second", 1500 gives "2 seconds". Below it, max keeps 20 ms from
  // becoming "0.0".
  if (ms >= 950) {
    const long long seconds = (ms + 500) / 1000;
    return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
  }
  const long long tenths = std::max(1LL, (ms + 50) / 100);
  return "0." + std::to_string(tenths) + " seconds";
}

// "404 Not Found", or just "404" for a status without a registered phrase.
std::string statusWords(int status) {
  namespace http = boost::beast::http;
  // Beast maps an unregistered code to its unknown status, whose phrase is written in angle
  // brackets; the next line tests for that.
  const std::string_view reason =
      http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
  if (reason.empty() || reason.starts_with('<')) return std::to_string(status);
  return std::to_string(status) + " " + std::string(reason);
}

std::string httpAnswer(const Failure& f) {
  std::string out = statusWords(f.status);
  if (!f.answer.empty()) out += ": " + f.answer;
  return out;
}

// In UTF-8 every byte of a character after its first has the top bits 10, which the mask 0xC0
// isolates.
bool isContinuationByte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

// Makes a peer's answer fit for one line: first line, no control characters, limited length.
std::string answerLine(std::string_view text) {
  // Trimming comes before the cut at the line end, or an answer starting with a blank line would
  // come out empty.
  text = base::TrimSpace(text);
  text = text.substr(0, text.find_first_of("\r\n"));
  std::string out;
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and would be dropped as control
    // characters without this cast, breaking UTF-8 text.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) continue;
    out += c;
  }
  if (out.size() > kAnswerLineLimit) {
    // out[cut] is the first byte to go. While it continues a character, the cut moves back to that
    // character's start, so none is split. The ellipsis is added after the cut, so the result can
    // exceed the limit by its three bytes.
    std::size_t cut = kAnswerLineLimit;
    while (cut > 0 && isContinuationByte(out[cut])) --cut;
    out.resize(cut);
    out += "…";
  }
  // Removing control characters can leave spaces at the ends that the first trim did not see.
  return std::string(base::TrimSpace(out));
}

Failure parseFailure(std::string_view channel, std::string_view error) {
  error = base::TrimSpace(error);
  // Tested before the channel is considered, since this text can belong to any channel and matches
  // none of the readers.
  if (error.starts_with("channel ") && error.ends_with(kNoLongerConfigured)) {
    Failure f;
    f.kind = FailureKind::kNotConfigured;
    f.peer = channel == kChannelEmail ? FailurePeer::kMailServer : FailurePeer::kWebhook;
    return f;
  }
  if (channel == kChannelEmail) {
    // E-mail goes out either by SMTP or through relaybox, and the prefix alone tells them apart.
    if (!error.starts_with(kRelayboxFailed)) return smtpFailure(error);
    const std::string_view rest = error.substr(kRelayboxFailed.size());
    // 7 is the length of "status ": "relaybox send failed: status 401: bad key" hands over "401:
    // bad key", which becomes kCredentialsRefused.
    if (rest.starts_with("status ")) return statusFailure(rest.substr(7), FailurePeer::kMailAPI);
    return transportFailure(rest, FailurePeer::kMailAPI);
  }
  // Each channel other than e-mail is read as a webhook. The status marker is tried first, so a
  // text holding both markers counts as an answer.
  if (const auto at = error.find(kWebhookStatus); at != std::string_view::npos) {
    return statusFailure(error.substr(at + kWebhookStatus.size()), FailurePeer::kWebhook);
  }
  if (const auto at = error.find(kWebhookRequestFailed); at != std::string_view::npos) {
    return transportFailure(error.substr(at + kWebhookRequestFailed.size()), FailurePeer::kWebhook);
  }
  Failure f;
  f.peer = FailurePeer::kWebhook;
  return f;
}

// Fields a reader could not fill have their own wording: an empty address gives a general
// sentence, and a kind without a case of its own ends in "Sending failed".
std::string plainWords(const Failure& f) {
  const std::string peer = peerName(f.peer);
  switch (f.kind) {
    case FailureKind::kCertificateNotTrusted:
      return "The server's certificate is not trusted";
    case FailureKind::kCredentialsRefused:
      if (f.peer == FailurePeer::kMailAPI)
        return "The mail API refused the API key (" + statusWords(f.status) + ")";
      return peer + " refused the user name or password";
    case FailureKind::kConnectionRefused:
      if (f.address.empty()) return "Nothing answers at the server's address (connection refused)";
      return "Nothing answers at " + f.address + " (connection refused)";
    case FailureKind::kConnectFailed:
      if (f.address.empty()) return "Cannot connect to the server";
      return "Cannot connect to " + f.address;
    case FailureKind::kHostNotFound:
      if (f.address.empty()) return "The server's host name cannot be found";
      return "The host name " + f.address + " cannot be found";
    case FailureKind::kTimedOut:
      // Zero stands for a limit that the error text did not give.
      if (f.limit.count() <= 0) return "No answer in the time the delivery had";
      return "No answer within " + durationWords(f.limit);
    case FailureKind::kConnectionClosed:
      return peer + " closed the connection before it answered";
    case FailureKind::kTLSNotOffered:
      return "The mail server does not offer TLS (STARTTLS), which \"Use TLS\" requires";
    case FailureKind::kUnencrypted:
      return "The mail server does not offer TLS, so the user name and password were not sent";
    case FailureKind::kTLSFailed:
      return "The secure connection (TLS) to the server failed";
    case FailureKind::kSenderRefused:
      return "The mail server refused the sender address";
    case FailureKind::kRecipientRefused:
      return "The mail server refused the recipient address";
    case FailureKind::kPeerStatus:
      if (f.peer == FailurePeer::kMailServer) return "The mail server answered " + f.answer;
      return peer + " answered " + httpAnswer(f);
    case FailureKind::kCAFileUnusable:
      return "The private CA certificates file cannot be used";
    case FailureKind::kInvalidURL:
      return peer + "'s address is not a valid URL";
    case FailureKind::kCancelled:
      return "Sending was stopped before an answer came";
    case FailureKind::kNotConfigured:
      return "The channel is no longer configured";
    case FailureKind::kUnknown:
      break;
  }
  return "Sending failed";
}

// Gives empty words for a result without an error. A cause set by the sender, as
// EmailNotifier::send does from the SMTP exceptions, is preferred to parsing because it does not
// depend on the wording; the full error text is returned beside the sentence either way.
FailureWords describeFailure(const Result& result) {
  if (!result.Error) return {};
  if (result.Cause) return {plainWords(*result.Cause), *result.Error};
  return describeFailure(result.Channel, *result.Error);
}

// For callers that have just the channel and the error text, with no Result to take a cause from.
FailureWords describeFailure(std::string_view channel, std::string_view error) {
  return {plainWords(parseFailure(channel, error)), std::string(error)};
}

}  // namespace veridy::notifier
