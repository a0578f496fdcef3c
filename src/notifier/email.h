#pragma once
// The e-mail channel over SMTP: each notification is one MIME message submitted to the
// configured server over its own connection.

#include <memory>
#include <optional>
#include <string>

#include "config/config.h"
#include "notifier/notifier.h"
#include "notifier/smtp_client.h"

namespace veridy::notifier {

class EmailNotifier final : public Notifier {
 public:
  // `options` carries the conversation limit, the trusted certificate authorities and the name
  // given in EHLO; production sets only that name (the host of base_url) and keeps the other
  // defaults (10 seconds, the system's store).
  explicit EmailNotifier(config::SMTPConfig cfg, smtp::ClientOptions options = {});

  // Set before the notifier is shared: the From field's name and the Reply-To field.
  void setIdentity(SenderIdentity identity) { identity_ = std::move(identity); }

  std::string Channel() const override;
  std::string Destination() const override { return hostPort_; }
  // Nothing for a user without an e-mail address; otherwise the outcome of one submission.
  std::optional<Result> Notify(const Context& ctx, const db::User& user,
                               const Message& message) override;

  // The message bytes for one recipient (see smtp::buildMessage), from the configured address.
  std::string buildMessage(const std::string& recipient, const std::string& subject,
                           const std::string& body, const std::string& htmlBody) const;
  // Submits the bytes to the recipient: the outcome, with whether a failure may pass later.
  Result send(const Context& ctx, const std::string& recipient, const std::string& bytes) const;

 private:
  config::SMTPConfig cfg_;
  SenderIdentity identity_;
  std::string hostPort_;
  smtp::ClientOptions options_;
};

// The notifier for these settings, or nullptr unless they are present with a host, a non-zero
// port and a from address.
std::shared_ptr<EmailNotifier> NewEmailNotifier(const std::optional<config::SMTPConfig>& cfg,
                                           smtp::ClientOptions options = {});

}  // namespace veridy::notifier
