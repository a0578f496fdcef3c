/*
 * Builds the notifiers a configuration calls for, holds them in a dispatcher that can be exchanged
 * while others use it, and words planned and finished runs for people to read. rebuild prepares a
 * new dispatcher and puts it in place under the lock; current hands out a shared pointer, so a
 * caller keeps the dispatcher it began with. An observer reaches only dispatchers built after
 * setObserver, which therefore has to come before rebuild. The run descriptions take their channel
 * names from prettyChannelName.
 */
#include "delivery/channels.h"

#include <boost/url/parse.hpp>
#include <mutex>

#include "base/log.h"
#include "base/strings.h"
#include "notifier/email.h"
#include "notifier/relaybox.h"
#include "notifier/trust.h"
#include "notifier/webhook.h"

namespace veridy::delivery {

// With announcements on, three people, one of them without an address and two whom Slack can
// mention, the text reads "Send to 3 people now? 2 by e-mail, one Slack post naming 2; 1 has no
// e-mail address."
std::string describeRun(const notifier::Dispatcher* dispatcher, bool announcements,
                        const std::vector<db::User>& people) {
  const std::int64_t total = static_cast<std::int64_t>(people.size());
  const auto count = [](std::int64_t n, std::string_view one, std::string_view many) {
    return std::to_string(n) + " " + std::string(n == 1 ? one : many);
  };
  const std::string whom = count(total, "person", "people");
  // Tested before the number of people, so with neither channels nor people the answer is about
  // the missing channel. A null dispatcher is what current gives when nothing is configured.
  if (dispatcher == nullptr || dispatcher->notifiers().empty()) {
    return "No channel is configured (Settings), so nothing can be sent to the " + whom + ". Continue?";
  }
  if (total == 0) return "Nobody is in this notification, so nothing will be sent. Continue?";
  std::vector<std::string> parts;
  // Stays -1 when no e-mail channel is met; the closing remark about missing addresses then falls
  // away, as it does at 0.
  std::int64_t withoutAddress = -1;
  for (const auto& n : dispatcher->notifiers()) {
    const std::string channel = n->Channel();
    if (channel == notifier::kChannelEmail) {
      std::int64_t reached = 0;
      // Each true adds 1. An address of nothing but spaces counts as none.
      for (const db::User& u : people) reached += u.Email && !base::TrimSpace(*u.Email).empty();
      parts.push_back(std::to_string(reached) + " by e-mail");
      withoutAddress = total - reached;
      continue;
    }
    std::int64_t named = 0;
    for (const db::User& u : people) named += !n->Mention(u).empty();
    const std::string name = prettyChannelName(channel);
    if (announcements) {
      parts.push_back("one " + name + " post naming " + std::to_string(named));
    } else {
      parts.push_back(count(total, name + " post", name + " posts") + " (" + std::to_string(named) +
                      " naming them)");
    }
  }
  std::string text = "Send to " + whom + " now? ";
  for (std::size_t i = 0; i < parts.size(); ++i) text += (i == 0 ? "" : ", ") + parts[i];
  if (withoutAddress > 0) text += "; " + count(withoutAddress, "has no e-mail address", "have no e-mail address");
  return text + ".";
}

std::string prettyChannelName(std::string_view channel) {
  const std::string_view name = base::TrimSpace(channel);
  if (name.empty()) return "Unknown channel";
  if (name == notifier::kChannelEmail) return "Email";
  if (name == notifier::kChannelSlack) return "Slack";
  if (name == notifier::kChannelRocketChat) return "Rocket.Chat";
  if (name == kNoChannel) return "No channel configured";
  if (name == kTokenFailure) return "Magic link";
  // The trimmed form serves only the comparisons; a name not known here comes back exactly as it
  // was given.
  return std::string(channel);
}

// Keys are shown as they stand, in the map's sorted order: Email with 2 and Slack with 1 give
// "Email (2), Slack (1)".
std::string formatChannelCounts(const std::map<std::string, std::int64_t>& counts) {
  if (counts.empty()) return "none";
  std::string out;
  for (const auto& [name, n] : counts) {
    if (!out.empty()) out += ", ";
    out += name + " (" + std::to_string(n) + ")";
  }
  return out;
}

std::string formatRunCounts(const std::map<std::string, std::int64_t>& messages,
                            const std::map<std::string, std::int64_t>& announcementPosts) {
  struct Shown {
    std::int64_t messages = 0;
    std::int64_t posts = 0;
  };
  // Keyed by the displayed name, so different keys that read the same, such as a known channel
  // with and without surrounding spaces, are added up in one entry. Four messages and two posts on
  // Slack become "Slack (4, 2 announcement posts)".
  std::map<std::string, Shown> byName;
  for (const auto& [channel, n] : messages) byName[prettyChannelName(channel)].messages += n;
  for (const auto& [channel, n] : announcementPosts) byName[prettyChannelName(channel)].posts += n;
  if (byName.empty()) return "none";
  std::string out;
  for (const auto& [name, shown] : byName) {
    std::string count;
    // A channel listed with zero for both still shows "0" instead of empty brackets.
    if (shown.messages > 0 || shown.posts == 0) count = std::to_string(shown.messages);
    if (shown.posts > 0) {
      if (!count.empty()) count += ", ";
      count +=
          shown.posts == 1 ? "1 announcement" : std::to_string(shown.posts) + " announcement posts";
    }
    if (!out.empty()) out += ", ";
    out += name + " (" + count + ")";
  }
  return out;
}

namespace {

// The name Veridy greets a mail server with: the host its links carry, which is the name the
// service is known by; empty (the machine's name) without a base_url.
std::string helloName(const std::string& baseURL) {
  // parse_uri requires a scheme, so a bare host name yields the empty name as well. host_address
  // leaves out the port and the brackets of an IPv6 address.
  const auto parsed = boost::urls::parse_uri(baseURL);
  if (!parsed) return {};
  return std::string(parsed->host_address());
}

}  // namespace

// Only the provider "smtp" goes straight to SMTP. Any other value tries Relaybox first and falls
// back to SMTP when that gives no notifier. The result can be null, and the sender identity is set
// on whichever is returned.
std::shared_ptr<notifier::Notifier> buildEmailNotifier(const config::Config& cfg) {
  const notifier::smtp::ClientOptions options{.caFile = cfg.TLSCAFile,
                                              .helloName = helloName(cfg.BaseURL)};
  const notifier::SenderIdentity identity{std::string(base::TrimSpace(cfg.SenderName)),
                                          std::string(base::TrimSpace(cfg.ContactAddress))};
  const auto smtp = [&]() -> std::shared_ptr<notifier::Notifier> {
    auto email = notifier::NewEmailNotifier(cfg.SMTP, options);
    if (email) email->setIdentity(identity);
    return email;
  };
  if (cfg.EmailProvider == "smtp") return smtp();
  if (auto relaybox = notifier::NewRelayboxNotifier(cfg.Relaybox, {.caFile = cfg.TLSCAFile})) {
    relaybox->setIdentity(identity);
    return relaybox;
  }
  return smtp();
}

// Any channel other than the two chat services, e-mail included, gives null.
std::shared_ptr<notifier::Notifier> buildChatNotifier(const config::Config& cfg,
                                                      std::string_view channel) {
  const notifier::HttpClientOptions client{.caFile = cfg.TLSCAFile};
  if (channel == notifier::kChannelSlack)
    return notifier::NewSlackNotifier(cfg.SlackWebhookURL, client);
  if (channel == notifier::kChannelRocketChat)
    return notifier::NewRocketChatNotifier(cfg.RocketChatWebhookURL, client);
  return nullptr;
}

void Channels::setObserver(notifier::DeliveryObserver observer) {
  std::unique_lock lock(mu_);
  observer_ = std::move(observer);
}

std::shared_ptr<const notifier::Dispatcher> Channels::rebuild(const config::Config& cfg) {
  notifier::DeliveryObserver observer;
  {
    // The observer is copied out and the lock released, so building the notifiers does not hold up
    // callers of current.
    std::shared_lock lock(mu_);
    observer = observer_;
  }
  if (!cfg.TLSCAFile.empty()) {
    // Said once here rather than only in every failed delivery's error.
    if (const auto problem = notifier::caFileProblem(cfg.TLSCAFile)) {
      log::Warn("private CA file cannot be used", {{"error", *problem}});
    }
  }
  auto dispatcher = notifier::NewDispatcher(
      {buildEmailNotifier(cfg), buildChatNotifier(cfg, notifier::kChannelSlack),
       buildChatNotifier(cfg, notifier::kChannelRocketChat)},
      std::move(observer));
  std::shared_ptr<const notifier::Dispatcher> next;
  // An empty dispatcher is stored as null, so callers need one test for "nothing configured". The
  // previous one is replaced in that case too, which is how removing the last channel takes
  // effect.
  if (!dispatcher->notifiers().empty()) next = std::move(dispatcher);
  // Held only for the exchange. If two rebuilds overlap, the last to get here stays in place,
  // while each returns the dispatcher it built itself.
  std::unique_lock lock(mu_);
  dispatcher_ = next;
  return next;
}

// May be null. Keep the returned pointer for the whole piece of work: a second call can give a
// different dispatcher after a rebuild.
std::shared_ptr<const notifier::Dispatcher> Channels::current() const {
  std::shared_lock lock(mu_);
  return dispatcher_;
}

}  // namespace veridy::delivery
