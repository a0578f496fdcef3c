#include "notifier/email.h"

#include <exception>

#include "base/strings.h"
#include "notifier/smtp_message.h"

namespace veridy::notifier {

namespace {

// The registered port for submission over TLS from the first byte (RFC 8314).
constexpr std::int64_t kImplicitTLSPort = 465;

// How a set use_tls obtains TLS when the server may not offer STARTTLS.
//
// STARTTLS is used whenever it is offered, whatever use_tls says. With use_tls set:
// - On port 465 the connection speaks TLS from the first byte. Such servers send no plaintext
//   greeting, so a plaintext start would wait out the whole 10-second budget of the call before
//   any fallback could begin, and the fallback could then never reach them.
// - On any other port (587 and 25 above all, where servers speak plain text first) STARTTLS is
//   required, and a server that does not offer it fails the call at once. A second connection
//   with TLS from the first byte to the same port cannot succeed there (that port just greeted
//   in plain text), and the TLS error it would produce hides the real cause from the
//   administrator.
// Either way a set use_tls never lets the conversation go on unencrypted.
smtp::TLSMode tlsMode(const config::SMTPConfig& cfg) {
  if (!cfg.UseTLS) return smtp::TLSMode::kOpportunistic;
  return cfg.Port == kImplicitTLSPort ? smtp::TLSMode::kImplicit : smtp::TLSMode::kRequireStartTLS;
}

}  // namespace

EmailNotifier::EmailNotifier(config::SMTPConfig cfg, smtp::ClientOptions options)
    : cfg_(std::move(cfg)),
      hostPort_(cfg_.Host + ":" + std::to_string(cfg_.Port)),
      options_(std::move(options)) {}

std::string EmailNotifier::Channel() const {
  return std::string(kChannelEmail);
}

std::optional<Result> EmailNotifier::Notify(const Context& ctx, const db::User& user,
                                            const Message& message) {
  if (!user.Email) return std::nullopt;
  const std::string recipient = smtp::sanitizeHeaderValue(base::TrimSpace(*user.Email));
  if (recipient.empty()) return std::nullopt;
  const std::string bytes =
      buildMessage(recipient, message.Subject, message.Body, message.HTMLBody);
  return send(ctx, recipient, bytes);
}

std::string EmailNotifier::buildMessage(const std::string& recipient, const std::string& subject,
                                        const std::string& body,
                                        const std::string& htmlBody) const {
  return smtp::buildMessage(smtp::formatMailbox(identity_.displayName, cfg_.FromAddress), recipient,
                            subject, body, htmlBody, smtp::randomToken,
                            std::chrono::system_clock::now(), identity_.replyTo);
}

Result EmailNotifier::send(const Context& ctx, const std::string& recipient, const std::string& bytes) const {
  Result result{Channel(), std::nullopt};
  if (cfg_.Port < 1 || cfg_.Port > 65535) {
    result.Error = "dial " + hostPort_ + ": invalid port";
    return result;
  }
  smtp::Submission submission;
  submission.host = cfg_.Host;
  submission.port = static_cast<std::uint16_t>(cfg_.Port);
  submission.tls = tlsMode(cfg_);
  if (!cfg_.Username.empty() && !cfg_.Password.empty()) {
    submission.auth = smtp::Credentials{cfg_.Username, cfg_.Password};
  }
  submission.from = smtp::envelopeAddress(cfg_.FromAddress);
  submission.to = recipient;
  submission.message = bytes;
  try {
    smtp::Submit(ctx, submission, options_);
  } catch (const smtp::Rejected& e) {
    result.Error = e.what();
    result.Cause = e.cause();
    // Sending again after the server took the message would deliver it twice.
    result.Retryable = e.transient() && !e.messageAccepted();
  } catch (const smtp::Failed& e) {
    // No complete answer: the connection failed, timed out or broke off.
    result.Error = e.what();
    result.Cause = e.cause();
    result.Retryable = true;
  } catch (const std::exception& e) {
    // No complete answer: the connection failed, timed out or broke off.
    result.Error = e.what();
    result.Retryable = true;
  }
  return result;
}

std::shared_ptr<EmailNotifier> NewEmailNotifier(const std::optional<config::SMTPConfig>& cfg,
                                           smtp::ClientOptions options) {
  if (!cfg || cfg->Host.empty() || cfg->Port == 0 || cfg->FromAddress.empty()) return nullptr;
  return std::make_shared<EmailNotifier>(*cfg, std::move(options));
}

}  // namespace veridy::notifier
