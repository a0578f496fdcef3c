/*
 * Serves two POST routes that each send one fixed message and answer with a redirect to the
 * settings page carrying a flash. Both handlers take the same path: build a notifier from the
 * current settings, stop with an error flash if the builder gives none, call Notify, then turn its
 * result into a success or failure flash. Outcomes of a send are logged as well as shown. Nothing
 * is kept between requests, so each test builds its notifier anew.
 */
#include "server/channel_check.h"

#include <optional>
#include <string>

#include "base/log.h"
#include "delivery/channels.h"
#include "notifier/failure.h"
#include "notifier/notifier.h"
#include "server/lookups.h"

namespace veridy::server {

namespace {

constexpr std::string_view kSettingsPath = "/admin/settings";

notifier::Message testEmail() {
  notifier::Message m;
  m.Subject = "Veridy test message";
  m.Body =
      "This is a test message from Veridy's settings page.\n\n"
      "It arrived, so the e-mail settings work: recipients receive their document notifications "
      "the same way.\n";
  return m;
}

notifier::Message testChatText() {
  notifier::Message m;
  m.ChatText = "Test message from Veridy: this channel will receive document notifications.";
  return m;
}

// " through smtp.example.org:587", or nothing when the channel cannot say where it delivers.
std::string through(const notifier::Notifier& channel) {
  const std::string where = channel.Destination();
  return where.empty() ? "" : " through " + where;
}

}  // namespace

void ChannelCheckArea::registerRoutes(http::RouteGroup& admin) {
  admin.Post("/settings/test-email", [this](http::Context& c) { handleAdminSettingsTestEmail(c); });
  admin.Post("/settings/test-webhook/:channel",
             [this](http::Context& c) { handleAdminSettingsTestWebhook(c); });
}

void ChannelCheckArea::handleAdminSettingsTestEmail(http::Context& ctx) {
  // The "admin" local is set by requireAdmin, so these routes belong behind that guard; without it
  // the pointer is null and the request ends as not found. The code below dereferences admin,
  // which relies on notFound() not returning.
  const auto* admin = ctx.request().LocalAs<db::Admin>("admin");
  if (admin == nullptr) notFound();
  const std::shared_ptr<notifier::Notifier> channel = delivery::buildEmailNotifier(*config_());
  if (!channel) {
    return renderer_.redirectFlash(
        ctx, kSettingsPath, kFlashError,
        "No e-mail channel is configured: fill in Relaybox or SMTP under Email Delivery and save "
        "the settings first");
  }
  // Notify takes a user, not an administrator, so one is made up for this call with the address
  // doubling as the name. Its other fields keep their defaults.
  db::User to;
  to.Name = admin->Email;
  to.Email = admin->Email;
  // No deadline of its own: the channel's limits (the SMTP conversation's, the HTTP client's)
  // bound the attempt as they bound every delivery.
  const std::optional<notifier::Result> result = channel->Notify({}, to, testEmail());
  // An empty result is different from a failed one: it holds no channel or error to report, so it
  // must be handled before result is dereferenced below.
  if (!result) {
    return renderer_.redirectFlash(ctx, kSettingsPath, kFlashError,
                                   "Your account has no e-mail address to send a test to");
  }
  if (result->IsSuccess()) {
    log::Info("test e-mail sent", {{"channel", result->Channel}});
    return renderer_.redirectFlash(ctx, kSettingsPath, kFlashSuccess,
                                   "Test e-mail sent to " + admin->Email + through(*channel));
  }
  // The failure is split in two: the plain words go into the flash text, while the detail goes
  // both to the log and beneath that text.
  const notifier::FailureWords words = notifier::describeFailure(*result);
  log::Warn("test e-mail failed", {{"channel", result->Channel}, {"error", words.detail}});
  renderer_.redirectFlash(
      ctx, kSettingsPath, kFlashError,
      pages::Flash{.text = "Test e-mail not sent. " + words.plain, .details = {words.detail}});
}

void ChannelCheckArea::handleAdminSettingsTestWebhook(http::Context& ctx) {
  const std::string_view name = ctx.request().Param("channel");
  // The name comes from the URL, so it is checked before it reaches a label, the builder or the
  // log. Any value but these two, the e-mail channel's included, ends as not found.
  if (name != notifier::kChannelSlack && name != notifier::kChannelRocketChat) notFound();
  const std::string shown = delivery::prettyChannelName(name);
  const std::shared_ptr<notifier::Notifier> channel = delivery::buildChatNotifier(*config_(), name);
  if (!channel) {
    return renderer_.redirectFlash(
        ctx, kSettingsPath, kFlashError,
        shown + " is not configured: enter its webhook URL and save the settings first");
  }
  // Nobody to mention: the post goes to the room as it is.
  const std::optional<notifier::Result> result = channel->Notify({}, db::User{}, testChatText());
  if (result && result->IsSuccess()) {
    log::Info("test message posted", {{"channel", result->Channel}});
    return renderer_.redirectFlash(ctx, kSettingsPath, kFlashSuccess,
                                   "Test message posted to " + shown + through(*channel));
  }
  const notifier::FailureWords words =
      result ? notifier::describeFailure(*result) : notifier::FailureWords{"Sending failed", ""};
  log::Warn("test message failed", {{"channel", std::string(name)}, {"error", words.detail}});
  renderer_.redirectFlash(ctx, kSettingsPath, kFlashError,
                          pages::Flash{.text = shown + " test message not posted. " + words.plain,
                                       .details = {words.detail}});
}

}  // namespace veridy::server
