// The channels the configuration makes: the SMTP notifier greets its server with the name of
// Veridy's own links, never with the server's name.

#include "delivery/channels.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "notifier/smtp_peers.h"

namespace veridy::delivery {
namespace {

using ::testing::Contains;

TEST(BuildEmailNotifierTest, GreetsWithTheHostOfBaseURLElseTheMachineName) {
  char machine[256] = {};
  ::gethostname(machine, sizeof machine - 1);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://veridy.example.org:8443/app/", "EHLO veridy.example.org"},
      {"http://192.0.2.7/", "EHLO [192.0.2.7]"},
      {"http://[2001:db8::7]:8080", "EHLO [IPv6:2001:db8::7]"},
      {"", std::string("EHLO ") + machine},
  };
  for (const auto& [baseURL, ehlo] : cases) {
    SCOPED_TRACE(baseURL);
    testing::StandIn server("220 standin", testing::StandIn::Script());
    config::Config cfg;
    cfg.BaseURL = baseURL;
    cfg.EmailProvider = "smtp";
    config::SMTPConfig smtp;
    smtp.Host = "127.0.0.1";
    smtp.Port = server.port();
    smtp.FromAddress = "veridy@example.org";
    cfg.SMTP = smtp;
    db::User user;
    user.Email = "ann@example.org";
    notifier::Message message;
    message.Subject = "Hi";
    message.Body = "Body";
    const auto notifier = buildEmailNotifier(cfg);
    ASSERT_NE(notifier, nullptr);

    const auto result = notifier->Notify({}, user, message);

    ASSERT_TRUE(result && result->IsSuccess()) << (result && result->Error ? *result->Error : "");
    EXPECT_THAT(server.lines(), Contains(ehlo));
  }
}

// The question Notify All asks before sending: whom, over what, and who cannot be reached.
TEST(DescribeRunTest, CountsWhoIsReachedOverEachChannel) {
  struct Fake : notifier::Notifier {
    explicit Fake(std::string channel) : channel_(std::move(channel)) {}
    std::string Channel() const override { return channel_; }
    std::optional<notifier::Result> Notify(const notifier::Context&, const db::User&, const notifier::Message&) override {
      return std::nullopt;
    }
    std::string Mention(const db::User& u) const override { return u.SlackHandle.value_or(""); }
    std::string channel_;
  };
  std::vector<db::User> people(4);
  people[0].Email = "ann@example.org";
  people[0].SlackHandle = "ann";
  people[1].Email = "bob@example.org";
  people[2].Email = "  ";  // blank: no address
  const notifier::Dispatcher all({std::make_shared<Fake>("email"), std::make_shared<Fake>("slack")});
  const notifier::Dispatcher chatOnly({std::make_shared<Fake>("rocketchat")});
  const notifier::Dispatcher none({});
  const struct {
    const notifier::Dispatcher* dispatcher;
    bool announcements;
    std::vector<db::User> people;
    std::string want;
  } cases[] = {
      {&all, false, people, "Send to 4 people now? 2 by e-mail, 4 Slack posts (1 naming them); 2 have no e-mail address."},
      {&all, true, people, "Send to 4 people now? 2 by e-mail, one Slack post naming 1; 2 have no e-mail address."},
      {&all, false, {people[0]}, "Send to 1 person now? 1 by e-mail, 1 Slack post (1 naming them)."},
      {&chatOnly, false, people, "Send to 4 people now? 4 Rocket.Chat posts (1 naming them)."},
      {&all, false, {}, "Nobody is in this notification, so nothing will be sent. Continue?"},
      {&none, false, people, "No channel is configured (Settings), so nothing can be sent to the 4 people. Continue?"},
      {nullptr, false, people, "No channel is configured (Settings), so nothing can be sent to the 4 people. Continue?"},
  };
  for (const auto& c : cases) EXPECT_EQ(describeRun(c.dispatcher, c.announcements, c.people), c.want);
}

}  // namespace
}  // namespace veridy::delivery
