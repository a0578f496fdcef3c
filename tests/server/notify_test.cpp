// "Notify All" / "Notify Pending" against real peers: chat webhooks on loopback receivers and
// an e-mail channel that cannot deliver; the flash messages, the recorded rows and the log.

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <regex>
#include <thread>

#include "base/log.h"
#include "base/strings.h"
#include "notifier/http_peer.h"
#include "notifier/smtp_peers.h"
#include "store/summaries.h"
#include "support/browser.h"

namespace veridy::server {
namespace {

using testing::Browser;
using testing::ClosedPort;
using testing::flashText;
using testing::header;
using testing::HttpPeer;
using testing::ServerTest;

class NotifyTest : public ServerTest {
 protected:
  void SetUp() override {
    log::SetDefault(std::make_shared<log::Logger>([this](std::string_view line) {
      std::lock_guard lock(logMu);
      logged += std::string(line) + "\n";
    }));
  }
  void TearDown() override {
    ServerTest::TearDown();
    log::SetDefault(std::make_shared<log::Logger>(log::StderrSink()));
  }

  std::string chatConfig() {
    return "slack_webhook_url: " + slack.url("/services/T0/B0/secret") +
           "\nrocketchat_webhook_url: " + rocket.url("/hooks/abc/token") + "\n";
  }
  // An SMTP channel that can never deliver: nothing listens on its port.
  std::string deadSmtpConfig() {
    return "email_provider: smtp\nsmtp:\n  host: 127.0.0.1\n  port: " + std::to_string(deadSmtp.port()) +
           "\n  from_address: veridy@example.org\n";
  }
  std::string chatUser(const std::string& name) {
    const std::string id = createUser(name, std::nullopt, name + "_slack");
    store::UserFields f{name, std::nullopt, name + "_slack", name + "_rc"};
    stores().users.update(id, f);
    return id;
  }
  // Posts the form and returns the two flash messages shown on the status page.
  std::pair<std::string, std::string> notify(Browser& b, const std::string& doc, const std::string& scope) {
    const auto r = b.Post("/admin/documents/" + doc + "/notify", {{"scope", scope}});
    EXPECT_EQ(r.result_int(), 302);
    EXPECT_EQ(header(r, "Location"), "/admin/documents/" + doc + "/status");
    lastPage = b.Get("/admin/documents/" + doc + "/status").body();
    return {flashText(lastPage, "success"), flashText(lastPage, "error")};
  }
  std::vector<std::string> rows(const std::string& doc) {
    std::vector<std::string> out;
    sql().each("SELECT channel FROM notification_logs WHERE document_id = ? ORDER BY channel",
               [&](const db::Row& r) { out.push_back(r.text(0)); }, doc);
    return out;
  }

  // A column of one recipient's row in the document's export; the test's names, addresses and
  // counts hold no commas or quotes.
  std::string exported(Browser& b, const std::string& doc, const std::string& name,
                       const std::string& column) {
    const std::vector<std::string> lines =
        base::Split(b.Get("/admin/documents/" + doc + "/export.csv").body(), '\n');
    const std::vector<std::string> head = base::Split(base::TrimSpace(lines.at(0)), ',');
    const auto at = std::find(head.begin(), head.end(), column) - head.begin();
    for (const std::string& line : lines) {
      const std::vector<std::string> cells = base::Split(base::TrimSpace(line), ',');
      if (!cells.empty() && cells[0] == name) return cells.at(static_cast<std::size_t>(at));
    }
    return "no row for " + name;
  }
  std::int64_t listedAsSent(const std::string& doc) {
    for (const store::documentSummary& s : store::documentSummaries(application->DB()))
      if (s.Document.ID == doc) return s.Sent;
    return -1;
  }

  HttpPeer slack;
  HttpPeer rocket;
  ClosedPort deadSmtp;
  std::string lastPage;  // the status page notify() read the flash messages from
  std::mutex logMu;
  std::string logged;
};

TEST_F(NotifyTest, ChatChannelsReachEveryRecipientAndEachDeliveryIsRecorded) {
  start(chatConfig());
  const std::string doc = createDocument("Safety \"Rules\"", "safety");
  assign(doc, chatUser("ann"));
  assign(doc, chatUser("bob"));
  Browser b = adminBrowser();
  const auto [success, error] = notify(b, doc, "all");
  EXPECT_EQ(success, "Notifications delivered to 2 recipient(s) via Rocket.Chat (2), Slack (2)");
  EXPECT_EQ(error, "");
  EXPECT_EQ(rows(doc), (std::vector<std::string>{"rocketchat", "rocketchat", "slack", "slack"}));

  const auto posts = slack.requests();
  ASSERT_EQ(posts.size(), 2u);
  for (const auto& p : posts) {
    EXPECT_EQ(p.target, "/services/T0/B0/secret");
    // The chat text names the document and its public link, never a personal token.
    EXPECT_NE(p.body.find("Please review and acknowledge \\\"Safety \\\\\\\"Rules\\\\\\\"\\\"."), std::string::npos)
        << p.body;
    EXPECT_NE(p.body.find("/doc/safety"), std::string::npos);
    EXPECT_EQ(p.body.find("?t="), std::string::npos);
    EXPECT_NE(p.body.find("(Ask your administrator for your personal acknowledgment link.)"), std::string::npos);
  }
  EXPECT_EQ(rocket.requests().size(), 2u);
  EXPECT_NE(logged.find("msg=\"notify completed\" document=" + doc + " sent=2"), std::string::npos) << logged;
  // Logged by the run's last worker, with the id of the request that started it.
  EXPECT_TRUE(std::regex_search(logged, std::regex("msg=\"notify completed\" document=" + doc +
                                                   " .* request_id=[0-9a-f-]{36}\n")))
      << logged;
  // The webhook's secret path is in no log line.
  EXPECT_EQ(logged.find("secret"), std::string::npos);
}

TEST_F(NotifyTest, RefusalsAndPendingScope) {
  start(chatConfig());
  const std::string empty = createDocument("Empty", "empty");
  const std::string doc = createDocument("Policy", "policy");
  const std::string ann = chatUser("ann");
  const std::string bob = chatUser("bob");
  const std::string cid = chatUser("cid");
  for (const auto& u : {ann, bob, cid}) assign(doc, u);
  Browser b = adminBrowser();

  EXPECT_EQ(notify(b, empty, "all").second, "No users assigned");

  acknowledge(doc, ann);
  auto [success, error] = notify(b, doc, "pending");
  EXPECT_EQ(success, "Notifications delivered to 2 recipient(s) via Rocket.Chat (2), Slack (2)");
  EXPECT_EQ(slack.requests().size(), 2u);

  acknowledge(doc, bob);
  acknowledge(doc, cid);
  std::tie(success, error) = notify(b, doc, "pending");
  EXPECT_EQ(success, "No pending recipients to notify (3 already acknowledged)");
  EXPECT_EQ(error, "");
  // Only the exact value "pending" narrows the run.
  std::tie(success, error) = notify(b, doc, "Pending");
  EXPECT_EQ(success, "Notifications delivered to 3 recipient(s) via Rocket.Chat (3), Slack (3)");

  // An archived recipient is neither sent to nor counted.
  stores().users.archive(cid);
  std::tie(success, error) = notify(b, doc, "all");
  EXPECT_EQ(success, "Notifications delivered to 2 recipient(s) via Rocket.Chat (2), Slack (2)");

  EXPECT_EQ(b.Post("/admin/documents/" + base::NewUUID() + "/notify", {{"scope", "all"}}).result_int(), 404);
}

TEST_F(NotifyTest, OtherRequestsAreAnsweredWhileARunWaitsOnASlowPeer) {
  HttpPeer slow([](const testing::HttpRequest&) { return testing::HttpReply{200, "ok", {}, std::chrono::seconds(1)}; });
  start("slack_webhook_url: " + slow.url("/services/slow") + "\n");
  const std::string doc = createDocument("Policy", "policy");
  for (const char* name : {"ann", "bob", "cid", "dan", "eve"}) assign(doc, chatUser(name));
  Browser b = adminBrowser();
  auto run = std::async(std::launch::async, [&] { return notify(b, doc, "all"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(browser().Get("/health").result_int(), 200);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(500));
  EXPECT_EQ(run.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the run should still wait";
  // Four at a time: the fifth recipient waits for a free slot, so the run takes two rounds.
  EXPECT_EQ(run.get().first, "Notifications delivered to 5 recipient(s) via Slack (5)");
}

// A run that outlasts the few seconds a request waits is answered at once with what is on its
// way; the status page shows its progress until it is done, and pressing the button again
// meanwhile sends nothing twice.
TEST_F(NotifyTest, ALongRunAnswersWithinSecondsAndShowsItsProgress) {
  HttpPeer slow([](const testing::HttpRequest&) {
    return testing::HttpReply{200, "ok", {}, std::chrono::seconds(7)};
  });
  start("slack_webhook_url: " + slow.url("/services/slow") + "\n");
  const std::string doc = createDocument("Policy", "policy");
  for (const char* name : {"ann", "bob", "cid", "dan"}) assign(doc, chatUser(name));
  Browser b = adminBrowser();
  const std::string progress = "/admin/documents/" + doc + "/status#delivery";

  const auto asked = std::chrono::steady_clock::now();
  const auto r = b.Post("/admin/documents/" + doc + "/notify", {{"scope", "all"}});
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(6500));
  EXPECT_EQ(r.result_int(), 302);
  EXPECT_EQ(header(r, "Location"), progress);
  std::string page = b.Get("/admin/documents/" + doc + "/status").body();
  EXPECT_EQ(
      flashText(page, "success"),
      "Sending 4 message(s) to 4 recipient(s) in the background; their progress is shown below");
  EXPECT_NE(page.find("Notifications on their way"), std::string::npos);

  const auto again = b.Post("/admin/documents/" + doc + "/notify", {{"scope", "all"}});
  EXPECT_EQ(header(again, "Location"), progress);
  page = b.Get("/admin/documents/" + doc + "/status").body();
  EXPECT_EQ(flashText(page, "error"),
            "Notifications for this document are still being sent; their progress is shown below");

  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (rows(doc).size() < 4 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(rows(doc).size(), 4u);
  EXPECT_EQ(slow.requests().size(), 4u) << "a second press sent again";
  EXPECT_EQ(b.Get("/admin/documents/" + doc + "/status").body().find("Notifications on their way"),
            std::string::npos);
}

// A mail server that accepts the connection and then says nothing: the request answers within
// its few seconds, and the message ends up waiting for another attempt with its reason.
TEST_F(NotifyTest, AMailServerThatHangsNeitherHoldsTheRequestNorLosesTheMessage) {
  testing::StandIn silent("", testing::StandIn::Script());
  start("email_provider: smtp\nsmtp:\n  host: 127.0.0.1\n  port: " + std::to_string(silent.port()) +
        "\n  from_address: veridy@example.org\n");
  const std::string doc = createDocument("Policy", "policy");
  assign(doc, createUser("ann", "ann@example.org"));
  Browser b = adminBrowser();
  const auto asked = std::chrono::steady_clock::now();
  const auto r = b.Post("/admin/documents/" + doc + "/notify", {{"scope", "all"}});
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(6500));
  EXPECT_EQ(header(r, "Location"), "/admin/documents/" + doc + "/status#delivery");

  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (sql().scalar("SELECT count(*) FROM outbox WHERE status = 'retrying'") == 0 &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(sql().scalar("SELECT count(*) FROM outbox WHERE status = 'retrying' AND attempts = 1 AND "
                         "last_error LIKE '%greeting: timed out%'"),
            1);
}

TEST_F(NotifyTest, WithoutChannelsNothingIsSent) {
  start();
  const std::string doc = createDocument("Policy", "policy");
  assign(doc, chatUser("ann"));
  Browser b = adminBrowser();
  EXPECT_EQ(notify(b, doc, "all").second, "No notification channels configured");
  EXPECT_TRUE(rows(doc).empty());
}

TEST_F(NotifyTest, AFailingChannelIsReportedAndOnlySuccessesAreRecorded) {
  start(deadSmtpConfig() + "slack_webhook_url: " + slack.url("/services/x") + "\n");
  const std::string doc = createDocument("Policy", "policy");
  assign(doc, createUser("ann", "ann@example.org", "ann_slack"));
  Browser b = adminBrowser();
  const auto [success, error] = notify(b, doc, "all");
  EXPECT_EQ(success, "Notifications delivered to 1 recipient(s) via Slack (1)");
  EXPECT_EQ(error, "Notification issues via Email (1)");
  // Beneath it, what went wrong in plain words, and where each message waits.
  EXPECT_EQ(testing::flashDetails(lastPage, "error"),
            std::vector<std::string>{"Email: Nothing answers at 127.0.0.1:" +
                                     std::to_string(deadSmtp.port()) + " (connection refused)"});
  EXPECT_NE(
      lastPage.find("<a class=\"alert-link\" href=\"/admin/settings/outbox\">Open the Outbox</a>"),
      std::string::npos);
  EXPECT_EQ(rows(doc), (std::vector<std::string>{"slack"}));
  // With an e-mail channel the chat text points to the e-mail.
  ASSERT_EQ(slack.requests().size(), 1u);
  EXPECT_NE(slack.requests()[0].body.find("(Check your email for your personal acknowledgment link.)"),
            std::string::npos);
  EXPECT_NE(logged.find("level=WARN msg=\"notification failed\" user=ann channel=Email document=" + doc),
            std::string::npos)
      << logged;
}

TEST_F(NotifyTest, ARecipientNoChannelCanReach) {
  start(deadSmtpConfig());
  const std::string doc = createDocument("Policy", "policy");
  assign(doc, createUser("ann"));
  Browser b = adminBrowser();
  const auto [success, error] = notify(b, doc, "all");
  EXPECT_EQ(success, "No notifications were sent");
  EXPECT_EQ(error, "Notification issues via No channel configured (1)");
  // Nothing was sent, so nothing waits in the outbox to be explained.
  EXPECT_TRUE(testing::flashDetails(lastPage, "error").empty());
  EXPECT_EQ(lastPage.find("alert-link"), std::string::npos);
  EXPECT_TRUE(rows(doc).empty());
  EXPECT_NE(logged.find("msg=\"no delivery channel for user\" user=ann document=" + doc), std::string::npos);
}

// A chat post counts for a person only when it mentioned them, whichever way the channel is
// posted to: ann has a Slack handle, bob has none. What reached nobody in particular shows as
// a channel post of the document. The announcement mode is chosen on the settings page.
TEST_F(NotifyTest, ChatPostsAreCreditedOnlyToThoseTheyMentionInEitherMode) {
  start("slack_webhook_url: " + slack.url("/services/T0/B0/secret") + "\n");
  const std::string doc = createDocument("Policy", "policy");
  assign(doc, createUser("ann", std::nullopt, "U_ANN"));
  assign(doc, createUser("bob"));
  Browser b = adminBrowser();
  const auto evidence = [&](const std::string& d) {
    return b.Get("/admin/documents/" + d + "/evidence").body();
  };

  // One post per recipient, the default: bob's went to the room.
  EXPECT_EQ(notify(b, doc, "all").first, "Notifications delivered to 1 recipient(s) via Slack (2)");
  EXPECT_EQ(slack.requests().size(), 2u);
  EXPECT_EQ(exported(b, doc, "ann", "Slack Messages Sent"), "1");
  EXPECT_EQ(exported(b, doc, "bob", "Slack Messages Sent"), "0");
  EXPECT_NE(evidence(doc).find("<dt>Channel posts</dt><dd>Slack 1 · Rocket.Chat 0</dd>"),
            std::string::npos);
  EXPECT_EQ(listedAsSent(doc), 1);
  std::string dashboard = b.Get("/admin").body();
  EXPECT_NE(dashboard.find(">ann</a> • <a href=\"/admin/documents/" + doc + "/status\">Policy</a> <span class=\"channel-name\">Slack</span>"),
            std::string::npos);
  EXPECT_NE(dashboard.find("<span class=\"text-secondary\">Channel post</span> • <a href=\"/admin/documents/" + doc + "/status\">Policy</a>"),
            std::string::npos);
  EXPECT_EQ(dashboard.find(">bob</a> • "), std::string::npos);

  // One announcement per run.
  auto r = b.Post("/admin/settings", {{"chat_post_mode", "announcement"}});
  EXPECT_EQ(flashText(b.Get(header(r, "Location")).body(), "success"),
            "Settings saved and services reloaded");
  EXPECT_NE(b.Get("/admin/settings")
                .body()
                .find("<option value=\"announcement\" selected>One announcement per run</option>"),
            std::string::npos);
  EXPECT_EQ(notify(b, doc, "all").first,
            "Notifications delivered to 1 recipient(s) via Slack (1 announcement)");
  ASSERT_EQ(slack.requests().size(), 3u);
  EXPECT_NE(slack.requests()[2].body.find("2 people were asked to acknowledge \\\"Policy\\\": "),
            std::string::npos)
      << slack.requests()[2].body;
  EXPECT_TRUE(slack.requests()[2].body.ends_with("\\n\\u003c@U_ANN\\u003e\"}"))
      << slack.requests()[2].body;
  EXPECT_EQ(exported(b, doc, "ann", "Slack Messages Sent"), "2");
  EXPECT_EQ(exported(b, doc, "bob", "Slack Messages Sent"), "0");
  EXPECT_NE(evidence(doc).find("<dd>Slack 1 · Rocket.Chat 0</dd>"), std::string::npos)
      << "an announcement that named someone is no channel post";
  EXPECT_EQ(listedAsSent(doc), 2);

  // An announcement that can name nobody reaches the room alone.
  const std::string other = createDocument("Handbook", "handbook");
  assign(other, createUser("cid"));
  EXPECT_EQ(notify(b, other, "all").first,
            "Notifications delivered to 0 recipient(s) via Slack (1 announcement)");
  EXPECT_NE(evidence(other).find("<dd>Slack 1 · Rocket.Chat 0</dd>"), std::string::npos);
  EXPECT_EQ(exported(b, other, "cid", "Slack Messages Sent"), "0");
  dashboard = b.Get("/admin").body();
  EXPECT_NE(dashboard.find("<span class=\"text-secondary\">Channel post</span> • <a href=\"/admin/documents/" + other + "/status\">Handbook</a>"),
            std::string::npos);

  // Any other value is the post per recipient.
  b.Post("/admin/settings", {{"chat_post_mode", "sometimes"}});
  EXPECT_NE(b.Get("/admin/settings").body().find("<option value=\"per_recipient\" selected>"),
            std::string::npos);
  EXPECT_EQ(notify(b, other, "all").first,
            "Notifications delivered to 0 recipient(s) via Slack (1)");
}

}  // namespace
}  // namespace veridy::server
