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

}  // namespace
}  // namespace veridy::delivery
