// "Send test e-mail" and "Test webhook" on the settings page against real peers: aiosmtpd with
// STARTTLS and AUTH under a certificate of a private authority, a port that refuses, a mail
// server that never answers, the mail API and webhooks that refuse. A test answers in plain
// words with the technical detail beneath, within the channel's own limit, and queues nothing.

#include <gtest/gtest.h>

#include <chrono>

#include "notifier/http_peer.h"
#include "notifier/smtp_peers.h"
#include "support/browser.h"

namespace veridy::server {
namespace {

using std::chrono::steady_clock;
using testing::Browser;
using testing::ClosedPort;
using testing::flashDetails;
using testing::flashText;
using testing::header;
using testing::HttpPeer;
using testing::HttpReply;
using testing::HttpRequest;
using testing::Reply;
using testing::ServerTest;
using Form = std::map<std::string, std::string>;

// Both the success message and the recipient recorded by the SMTP peer are compared with this
// address, so the test mail must go to it and to nobody else.
constexpr std::string_view kAdmin = "admin@example.org";
// Compared as a whole with the text member of the posted JSON, so a change of wording in the
// server has to be made here too.
constexpr std::string_view kChatText =
    "Test message from Veridy: this channel will receive document notifications.";

class ChannelCheckTest : public ServerTest {
 protected:
  // Call this before save(), press() or any use of admin. Peers whose address goes into the YAML
  // must already be up, because their port is part of the URL.
  void begin(const std::string& yaml = "") {
    start(yaml);
    admin = std::make_unique<Browser>(adminBrowser());
    admin->Get("/admin/settings");  // holds a CSRF token from here on
  }

  // The settings form as the page posts it: every field not given is sent empty.
  void save(const Form& form) {
    // Fields go out empty unless given, so a test that saves twice has to repeat what it wants to
    // keep, such as the webhook URL beside a new CA file.
    const Reply r = admin->Post("/admin/settings", form);
    ASSERT_EQ(r.result_int(), 302);
    // A refused form is answered with 302 as well, so only the message on the next page tells
    // whether the settings were taken.
    const std::string page = admin->Get("/admin/settings").body();
    ASSERT_EQ(flashText(page, "success"), "Settings saved and services reloaded")
        << flashText(page, "error");
  }

  // What the settings page shows after a test button was pressed. The texts are kept as they stand
  // in the HTML, so expectations spell an apostrophe as &#39; and a message that is absent is an
  // empty string.
  struct Answer {
    std::string success;
    std::string error;
    std::vector<std::string> details;  // beneath the error
    std::string page;
  };

  // Presses a test button; the answer is on the settings page the request leads back to.
  Answer press(const std::string& target) {
    const Reply r = admin->Post(target);
    // EXPECT rather than ASSERT, since GoogleTest's fatal assertions can only be used in functions
    // returning void.
    EXPECT_EQ(r.result_int(), 302) << target << ": " << r.body();
    EXPECT_EQ(header(r, "Location"), "/admin/settings");
    Answer a;
    // One fetch serves all the readings below, so success, error and details describe the same
    // answer.
    a.page = admin->Get("/admin/settings").body();
    a.success = flashText(a.page, "success");
    a.error = flashText(a.page, "error");
    a.details = flashDetails(a.page, "error");
    return a;
  }

  // The least an SMTP channel is given here: no user name, password or TLS. Tests that need those
  // add them to the returned form.
  static Form smtpSettings(std::uint16_t port) {
    return {{"email_provider", "smtp"},
            {"smtp_host", "127.0.0.1"},
            {"smtp_port", std::to_string(port)},
            {"smtp_from_address", "veridy@example.org"}};
  }

  // A channel test talks to the peer directly, so this count has to stay 0 whether the test
  // succeeds or fails.
  std::int64_t queued() { return sql().scalar("SELECT count(*) FROM outbox"); }

  std::unique_ptr<Browser> admin;
};

// The same peer is tried three times, and each press gets one step further: the certificate, then
// the password, then delivery. The order matters, because a failed handshake hides a wrong
// password.
TEST_F(ChannelCheckTest, TestEMailThroughAPrivateAuthoritysServerOnceItIsTrusted) {
  const testing::Certificates certs = testing::MakeCertificates(dir);
  testing::TempDir peerDir;
  testing::SMTPPeer peer(peerDir, {.cert = certs.goodCert,
                                   .key = certs.goodKey,
                                   .user = "veridy",
                                   .password = "right password"});
  begin();
  Form settings = smtpSettings(peer.port());
  settings["smtp_username"] = "veridy";
  // Wrong from the start, but it cannot show before the handshake succeeds on the second press.
  settings["smtp_password"] = "wrong password";
  settings["smtp_use_tls"] = "on";
  save(settings);

  // The server's certificate comes from an authority the system does not know.
  Answer a = press("/admin/settings/test-email");
  EXPECT_EQ(a.error, "Test e-mail not sent. The server&#39;s certificate is not trusted");
  ASSERT_EQ(a.details.size(), 1u);
  EXPECT_NE(a.details[0].find("TLS handshake: certificate verify failed"), std::string::npos);
  // No AUTH reached the peer: the handshake failed before the credentials were sent.
  EXPECT_TRUE(peer.events("auth").empty());

  // Named as the private authority it is trusted, and the next refusal is the password's.
  settings["tls_ca_file"] = certs.caFile;
  settings.erase("smtp_password");  // an empty field keeps the stored one
  save(settings);
  a = press("/admin/settings/test-email");
  EXPECT_NE(a.page.find("name=\"tls_ca_file\" value=\"" + certs.caFile + "\""), std::string::npos);
  EXPECT_EQ(a.error, "Test e-mail not sent. The mail server refused the user name or password");
  ASSERT_EQ(a.details.size(), 1u);
  // Searching backwards from position 0 can match only at the start, so this checks a prefix and
  // leaves the rest of the server's reply open.
  EXPECT_EQ(a.details[0].rfind("AUTH: 535", 0), 0u) << a.details[0];
  // The stored password must not come back anywhere on the page, neither in the message nor in its
  // form field.
  EXPECT_EQ(a.page.find("wrong password"), std::string::npos);

  settings["smtp_password"] = "right password";
  save(settings);
  a = press("/admin/settings/test-email");
  EXPECT_EQ(a.success, "Test e-mail sent to " + std::string(kAdmin) +
                           " through 127.0.0.1:" + std::to_string(peer.port()));
  EXPECT_EQ(a.error, "");
  const auto sent = peer.events("data");
  // One message after three presses: the two refused attempts delivered nothing.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["rcpt_tos"], nlohmann::json::array({kAdmin}));
  EXPECT_TRUE(sent[0]["tls"].get<bool>());
  EXPECT_EQ(queued(), 0);
}

TEST_F(ChannelCheckTest, AFailedTestEMailSaysWhyWithinTheChannelsLimitAndQueuesNothing) {
  ClosedPort refusing;
  testing::StandIn silent("", testing::StandIn::Script());
  HttpPeer mailAPI([](const HttpRequest&) {
    return HttpReply{401, "{\"error\":\"invalid key\"}"};
  });
  begin();
  // Has to come before the loop, while no channel has been saved yet.
  Answer a = press("/admin/settings/test-email");
  EXPECT_EQ(a.error,
            "No e-mail channel is configured: fill in Relaybox or SMTP under Email Delivery and "
            "save the settings first");

  struct Case {
    std::string name;
    Form settings;
    std::string error;
    std::string detail;
    // Upper bound for the press and the page load after it. The silent server gets 12 seconds: its
    // own limit of 10 and 2 to spare.
    std::chrono::seconds within;
  };
  const std::string refusingAt = "127.0.0.1:" + std::to_string(refusing.port());
  const std::vector<Case> cases = {
      {"a port nobody listens on", smtpSettings(static_cast<std::uint16_t>(refusing.port())),
       "Test e-mail not sent. Nothing answers at " + refusingAt + " (connection refused)",
       "dial " + refusingAt + ": Connection refused", std::chrono::seconds(3)},
      // The SMTP conversation's own limit of ten seconds, not a second longer.
      {"a server that never greets", smtpSettings(silent.port()),
       "Test e-mail not sent. No answer within 10 seconds", "greeting: timed out after 10000 ms",
       std::chrono::seconds(12)},
      {"a mail API that refuses the key",
       {{"email_provider", "relaybox"},
        {"relaybox_base_url", mailAPI.url()},
        {"relaybox_api_key", "rbx-wrong"}},
       "Test e-mail not sent. The mail API refused the API key (401 Unauthorized)",
       "relaybox send failed: status 401: {&quot;error&quot;:&quot;invalid key&quot;}",
       std::chrono::seconds(3)},
  };
  // The cases share one server, and each save replaces the channel of the case before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    save(c.settings);
    // Taken after save(), so that the reload of the services does not count towards the limit.
    const auto pressed = steady_clock::now();
    a = press("/admin/settings/test-email");
    EXPECT_LT(steady_clock::now() - pressed, c.within);
    EXPECT_EQ(a.error, c.error);
    // Comparing the whole vector also proves that there is exactly one line of detail.
    EXPECT_EQ(a.details, std::vector<std::string>{c.detail});
    EXPECT_EQ(a.success, "");
    EXPECT_EQ(a.page.find("rbx-wrong"), std::string::npos);
  }
  EXPECT_EQ(queued(), 0);
}

TEST_F(ChannelCheckTest, TestWebhookPostsTheTestTextOrSaysWhyNot) {
  // The reply carries markup and a second line to show what becomes of foreign text: of
  // "no_service <b>\nmore" only the first line is shown, with the tag escaped as &lt;b&gt;.
  HttpPeer slack([](const HttpRequest&) { return HttpReply{404, "no_service <b>\nmore"}; });
  HttpPeer rocket;
  begin();
  EXPECT_EQ(press("/admin/settings/test-webhook/slack").error,
            "Slack is not configured: enter its webhook URL and save the settings first");
  save({{"slack_webhook_url", slack.url("/services/T0/B0/secret")},
        {"rocketchat_webhook_url", rocket.url("/hooks/abc/token")}});

  Answer a = press("/admin/settings/test-webhook/slack");
  EXPECT_EQ(
      a.error,
      "Slack test message not posted. The webhook answered 404 Not Found: no_service &lt;b&gt;");
  EXPECT_EQ(a.details,
            std::vector<std::string>{"slack webhook returned status 404: no_service &lt;b&gt;"});

  a = press("/admin/settings/test-webhook/rocketchat");
  EXPECT_EQ(a.success, "Test message posted to Rocket.Chat through 127.0.0.1:" +
                           std::to_string(rocket.port()));
  // Fatal, because the next line reads element 0.
  ASSERT_EQ(rocket.requests().size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(rocket.requests()[0].body)["text"], kChatText);
  // Still one request: the press before the URL was saved reached nobody, and the 404 was not
  // followed by another attempt.
  ASSERT_EQ(slack.requests().size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(slack.requests()[0].body)["text"], kChatText);

  // An unknown channel gets a plain 404 instead of the redirect with a message, so press() cannot
  // be used here.
  EXPECT_EQ(admin->Post("/admin/settings/test-webhook/teams").result_int(), 404);
  EXPECT_EQ(queued(), 0);
}

TEST_F(ChannelCheckTest, AWebhookBehindAPrivateAuthorityWorksOnceItsCertificateIsNamed) {
  const testing::TestCertificate certificate;  // self-signed for 127.0.0.1
  // The peer is given a pointer to the certificate, which is declared first and so is destroyed
  // after it.
  HttpPeer slack([](const HttpRequest&) { return HttpReply{200, "ok"}; }, &certificate);
  begin();
  save({{"slack_webhook_url", slack.url("/services/x")}});
  EXPECT_EQ(press("/admin/settings/test-webhook/slack").error,
            "Slack test message not posted. The server&#39;s certificate is not trusted");

  // The self-signed certificate is named as its own authority, and that is the only change from
  // the save before.
  save({{"slack_webhook_url", slack.url("/services/x")}, {"tls_ca_file", certificate.pemFile()}});
  EXPECT_EQ(press("/admin/settings/test-webhook/slack").success,
            "Test message posted to Slack through 127.0.0.1:" + std::to_string(slack.port()));
}

TEST_F(ChannelCheckTest, TheSettingsFormRefusesAPrivateCAFileItCannotUse) {
  begin();
  testing::WriteFile(dir.file("notes.pem"), "not a certificate\n");
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {dir.file("missing.pem"), "Private CA certificates (PEM file path): open " +
                                    dir.file("missing.pem") + ": no such file or directory"},
      {dir.file("notes.pem"), "Private CA certificates (PEM file path): " + dir.file("notes.pem") +
                                  " holds no PEM certificate"},
  };
  for (const auto& c : cases) {
    // Posted directly, since save() insists on success. The base_url beside the bad path shows
    // that the form is refused as a whole: neither value may reach the settings table.
    const Reply r = admin->Post("/admin/settings",
                                {{"tls_ca_file", c.path}, {"base_url", "https://x.example"}});
    ASSERT_EQ(r.result_int(), 302);
    const std::string page = admin->Get("/admin/settings").body();
    EXPECT_EQ(flashText(page, "error"), c.error);
    EXPECT_EQ(sql().scalar("SELECT count(*) FROM settings"), 0) << c.path;
  }
  // The running configuration must be as untouched as the table.
  EXPECT_EQ(application->Config()->TLSCAFile, "");
}

TEST_F(ChannelCheckTest, TestsNeedASignedInAdministratorAndTheCsrfToken) {
  HttpPeer slack;
  // The webhook is configured from the start, so the empty request list at the end is due to the
  // refusals and not to a channel that was never set up.
  begin("slack_webhook_url: " + slack.url("/hook") + "\n");
  Browser stranger = browser();
  stranger.Get("/admin/login");  // a CSRF token, but no session
  for (const char* target : {"/admin/settings/test-email", "/admin/settings/test-webhook/slack"}) {
    EXPECT_EQ(header(stranger.Post(target), "Location"), "/admin/login") << target;
    // Here the session is valid and the last argument leaves out the CSRF token, so the answer is
    // 403 and not the redirect to the login page.
    EXPECT_EQ(admin->Post(target, {}, {}, false).result_int(), 403) << target;
  }
  EXPECT_TRUE(slack.requests().empty());
}

}  // namespace
}  // namespace veridy::server
