// The outbox from the back office: a "Notify All" whose channel is down reports the failure as
// before and leaves the message retrying; the Settings outbox page lists it, and "retry now",
// "retry all failed" and "discard" act on it behind the CSRF check. The dashboard says when
// messages failed or wait for another attempt.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "notifier/http_peer.h"
#include "support/browser.h"

namespace veridy::server {
namespace {

using namespace std::chrono;
using testing::Browser;
using testing::flashText;
using ::testing::HasSubstr;
using testing::header;
using testing::HttpPeer;
using testing::HttpReply;
using ::testing::Not;
using testing::ServerTest;

// Drives a running server from two sides: the administrator's pages through a Browser, and the
// outbox table directly through sql(). Each test calls start() before it creates documents, users
// or messages. Delivery goes on after a page has answered, so a test waits for its effect with
// eventually() instead of checking at once.
class OutboxPageTest : public ServerTest {
 protected:
  // The condition is pasted into the statement unescaped, so pass only literals written in the
  // test. The default "true" counts the whole table.
  std::int64_t rows(const std::string& where = "true") {
    return sql().scalar("SELECT count(*) FROM outbox WHERE " + where);
  }
  // Gives the oldest message's id, or an empty string when the outbox has no rows.
  std::string firstRow() {
    return sql()
        .find("SELECT id FROM outbox ORDER BY created_at",
              [](const db::Row& r) { return r.text(0); })
        .value_or("");
  }
  // One message to `user` about `doc` in the state a delivery leaves it: "failed" after
  // three attempts, or "retrying" with its next attempt an hour away.
  void seed(const std::string& doc, const std::string& user, const std::string& channel,
            std::string_view status = store::kOutboxFailed) {
    store::OutboxEntry e;
    e.Kind = store::kKindNotification;
    e.DocumentID = doc;
    e.UserID = user;
    e.Channel = channel;
    e.RecipientName = "ann";
    e.RecipientEmail = "ann@example.org";
    e.SlackHandle = "ann";
    e.Subject = "Veridy: please read";
    e.Body = "body";
    e.ChatText = "please read";
    // This holds a copy of e, so the calls below mark entries[0], the element that went through
    // enqueueAll, and not e.
    std::vector<store::OutboxEntry> entries{e};
    // Written as held by a sender, so the running queue never takes it before it is marked.
    stores().outbox.enqueueAll(entries, store::kOutboxSending);
    // Any status other than kOutboxFailed takes the retrying branch; no other state can be seeded
    // here.
    if (status == store::kOutboxFailed) {
      stores().outbox.markFailed(entries[0], 3, "535 authentication failed");
    } else {
      // The hour keeps the message from coming due while a test runs, so a seeded retrying row can
      // serve as a fixed count.
      stores().outbox.markRetrying(entries[0], 1, base::Now() + hours(1), "connection refused");
    }
  }

  // Polls every 10 ms for up to 10 seconds. The condition is tried before the clock is read, so
  // one that already holds returns true without a sleep. On a timeout it returns false and leaves
  // it to the caller's ASSERT_TRUE to end the test.
  template <typename Fn>
  bool eventually(Fn done) {
    const auto until = steady_clock::now() + seconds(10);
    while (!done()) {
      if (steady_clock::now() > until) return false;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return true;
  }
};

TEST_F(OutboxPageTest, AFailedSendIsListedAndRetriedOrDiscardedFromTheSettingsPage) {
  // Declared before the peer because the handler holds a reference to it: locals are destroyed in
  // reverse order, so the flag outlives the handler. It is atomic so that the handler may run on
  // another thread while the test sets it.
  std::atomic<bool> up{false};
  // A 503 leaves the messages retrying, which this test needs; the 403 in the announcement test
  // makes its message fail at the first attempt.
  HttpPeer slack(
      [&](const testing::HttpRequest&) { return up ? HttpReply(200, "ok") : HttpReply(503); });
  start("slack_webhook_url: " + slack.url("/hook") + "\n");
  const std::string doc = createDocument("Safety Policy", "safety");
  // Neither user has an e-mail address, so Slack is the only way to reach them and the outbox gets
  // one row for each.
  assign(doc, createUser("ann", std::nullopt, "ann"));
  assign(doc, createUser("bob", std::nullopt, "bob"));
  Browser b = adminBrowser();

  ASSERT_EQ(b.Post("/admin/documents/" + doc + "/notify", {{"scope", "all"}}).result_int(), 302);
  const std::string status = b.Get("/admin/documents/" + doc + "/status").body();
  EXPECT_EQ(flashText(status, "success"), "No notifications were sent");
  EXPECT_EQ(flashText(status, "error"), "Notification issues via Slack (2)");
  // Not polled: the first attempt has to be recorded by the time the notify request has answered.
  EXPECT_EQ(rows("status = 'retrying' AND attempts = 1"), 2);

  std::string page = b.Get("/admin/settings/outbox").body();
  EXPECT_NE(page.find("0 queued · 2 retrying · 0 failed"), std::string::npos) << page;
  EXPECT_NE(page.find("Notification: <span class=\"font-medium\">Safety Policy</span>"),
            std::string::npos);
  // In plain words, with the channel's own text beneath.
  EXPECT_NE(page.find("The webhook answered 503 Service Unavailable<br><span class=\"text-xs "
                      "text-secondary break-all\">slack webhook returned status 503</span>"),
            std::string::npos)
      << page;
  EXPECT_NE(b.Get("/admin/settings").body().find("href=\"/admin/settings/outbox\""),
            std::string::npos);

  // Without the form's CSRF token nothing happens.
  const std::string id = firstRow();
  EXPECT_EQ(b.Post("/admin/settings/outbox/" + id + "/discard", {}, {}, false).result_int(), 403);
  EXPECT_EQ(rows(), 2);

  // The peer is back: "retry now" sends at once instead of at the next scheduled attempt.
  up = true;
  auto r = b.Post("/admin/settings/outbox/" + id + "/retry");
  EXPECT_EQ(r.result_int(), 302);
  EXPECT_EQ(header(r, "Location"), "/admin/settings/outbox");
  // A delivered message leaves the outbox, so success shows as the count falling from 2 to 1. The
  // log entry checked next must exist by the time the row is gone.
  ASSERT_TRUE(eventually([&] { return rows() == 1; }));
  EXPECT_EQ(sql().scalar("SELECT count(*) FROM notification_logs WHERE document_id = ?", doc), 1);

  // Only the other user's message is left. Its id is kept so that the retry after the discard
  // names a row that no longer exists.
  const std::string other = firstRow();
  r = b.Post("/admin/settings/outbox/" + other + "/discard");
  EXPECT_EQ(flashText(b.Get(header(r, "Location")).body(), "success"), "Message discarded");
  EXPECT_EQ(rows(), 0);
  r = b.Post("/admin/settings/outbox/" + other + "/retry");
  page = b.Get(header(r, "Location")).body();
  EXPECT_EQ(flashText(page, "error"), "Message not found or already being delivered");
  EXPECT_NE(page.find("Every message has been delivered."), std::string::npos);
  // An id that is not well formed is a 404, while a well-formed id without a message redirects
  // with an error, as above.
  EXPECT_EQ(b.Post("/admin/settings/outbox/not-an-id/retry").result_int(), 404);
  // Signed out, the page is closed.
  EXPECT_EQ(browser().Get("/admin/settings/outbox").result_int(), 302);
}

TEST_F(OutboxPageTest, RetryAllFailedTakesTheChosenDocumentAndChannel) {
  HttpPeer slack([](const testing::HttpRequest&) { return HttpReply(200, "ok"); });
  start("slack_webhook_url: " + slack.url("/hook") + "\n");
  const std::string policy = createDocument("Safety Policy", "safety");
  const std::string handbook = createDocument("Handbook", "handbook");
  const std::string ann = createUser("ann", "ann@example.org", "ann");
  Browser b = adminBrowser();
  // This row is a control. Alone it must not bring up the "retry all failed" form, and it has to
  // stay retrying through every post below.
  seed(policy, ann, "slack", store::kOutboxRetrying);
  EXPECT_THAT(b.Get("/admin/settings/outbox").body(),
              Not(HasSubstr("action=\"/admin/settings/outbox/retry-failed\"")));

  // The three failed rows overlap on purpose: the policy alone matches two, Slack alone matches
  // two, and both together match exactly one.
  seed(policy, ann, "slack");
  seed(policy, ann, "email");
  seed(handbook, ann, "slack");
  const std::string page = b.Get("/admin/settings/outbox").body();
  EXPECT_THAT(page, HasSubstr("action=\"/admin/settings/outbox/retry-failed\""));
  // Documents are expected by name, Handbook first although it was created second.
  EXPECT_THAT(page, HasSubstr("<option value=\"\">All documents</option><option value=\"" +
                              handbook + "\">Handbook</option><option value=\"" + policy +
                              "\">Safety Policy</option></select>"));
  // Rocket.Chat is offered although no failed message uses it.
  EXPECT_THAT(page, HasSubstr("<option value=\"\">All channels</option>"
                              "<option value=\"email\">Email</option>"
                              "<option value=\"slack\">Slack</option>"
                              "<option value=\"rocketchat\">Rocket.Chat</option></select>"));
  // The final false posts without the CSRF token. The refusal must come before anything is queued
  // again, so all three rows are still failed.
  EXPECT_EQ(b.Post("/admin/settings/outbox/retry-failed", {}, {}, false).result_int(), 403);
  EXPECT_EQ(rows("status = 'failed'"), 3);

  // Values no row can have match nothing, and nothing that matches nothing is retried.
  const std::map<std::string, std::string> nothing[] = {
      {{"document", "1 OR 1=1"}},
      {{"channel", "sms"}},
      {{"document", policy}, {"channel", "rocketchat"}},
      {{"document", "00000000-0000-4000-8000-000000000000"}},
  };
  for (const auto& form : nothing) {
    // A filter that cannot match must not be treated as an empty one. Empty means no restriction,
    // as the last post of this test shows, and would queue all three messages.
    const auto r = b.Post("/admin/settings/outbox/retry-failed", form);
    ASSERT_EQ(r.result_int(), 302);
    EXPECT_EQ(header(r, "Location"), "/admin/settings/outbox");
    // On a failure the first value in key order is printed. For the form with two fields that is
    // "rocketchat", since "channel" sorts before "document".
    EXPECT_EQ(flashText(b.Get(header(r, "Location")).body(), "error"),
              "No failed messages to retry")
        << form.begin()->second;
    EXPECT_EQ(rows("status = 'failed'"), 3);
  }

  // The one message both filters match goes out; the others stay as they were.
  auto r = b.Post("/admin/settings/outbox/retry-failed",
                  {{"document", policy}, {"channel", "slack"}, {"page", "2"}});
  // The page number posted with the form comes back in the redirect, so the administrator stays on
  // the same page of the list. The posts above sent none and got the bare address.
  EXPECT_EQ(header(r, "Location"), "/admin/settings/outbox?page=2");
  EXPECT_EQ(flashText(b.Get(header(r, "Location")).body(), "success"),
            "1 failed message(s) queued for delivery");
  ASSERT_TRUE(eventually([&] { return slack.requests().size() == 1; }));
  // Three failed rows less the one that matched. The retrying row counted next is the seeded
  // control.
  EXPECT_EQ(rows("status = 'failed'"), 2);
  EXPECT_EQ(rows("status = 'retrying'"), 1);

  // Empty fields select everything still failed: the policy's e-mail and the handbook's Slack
  // message. Only the second goes to this peer, so its total rises from 1 to 2.
  r = b.Post("/admin/settings/outbox/retry-failed", {{"document", ""}, {"channel", ""}});
  EXPECT_EQ(flashText(b.Get(header(r, "Location")).body(), "success"),
            "2 failed message(s) queued for delivery");
  ASSERT_TRUE(eventually([&] { return slack.requests().size() == 2; }));
  EXPECT_EQ(rows("status = 'retrying'"), 1);
}

// An announcement that its channel refused is a failed message like any other: listed with
// whom it names, and handed back by "retry all failed", after which its mentions are credited.
TEST_F(OutboxPageTest, AFailedAnnouncementIsListedAndRetriedWithTheOthers) {
  std::atomic<bool> up{false};
  HttpPeer slack([&](const testing::HttpRequest&) {
    return up ? HttpReply(200, "ok") : HttpReply(403, "invalid_token");
  });
  start("slack_webhook_url: " + slack.url("/hook") + "\nchat_post_mode: announcement\n");
  const std::string doc = createDocument("Safety Policy", "safety");
  assign(doc, createUser("ann", std::nullopt, "ann"));
  assign(doc, createUser("bob", std::nullopt, "bob"));
  Browser b = adminBrowser();

  ASSERT_EQ(b.Post("/admin/documents/" + doc + "/notify", {{"scope", "all"}}).result_int(), 302);
  const std::string status = b.Get("/admin/documents/" + doc + "/status").body();
  EXPECT_EQ(flashText(status, "success"), "No notifications were sent");
  EXPECT_EQ(flashText(status, "error"), "Notification issues via Slack (1 announcement)");
  // In announcement mode two recipients share one message. It belongs to no single user, so
  // user_id is NULL.
  EXPECT_EQ(rows("status = 'failed' AND kind = 'announcement' AND user_id IS NULL"), 1);
  // The match includes the line break and the indentation between the two cells, so reformatting
  // the template breaks it.
  EXPECT_THAT(b.Get("/admin/settings/outbox").body(),
              HasSubstr("<td>Announcement: <span class=\"font-medium\">Safety Policy</span></td>\n"
                        "        <td>Channel, 2 mentioned</td>"));

  up = true;
  const auto r = b.Post("/admin/settings/outbox/retry-failed", {{"channel", "slack"}});
  EXPECT_EQ(flashText(b.Get(header(r, "Location")).body(), "success"),
            "1 failed message(s) queued for delivery");
  ASSERT_TRUE(eventually([&] { return rows() == 0; }));
  // The refused post and the successful one; the retry must not post once per mentioned user.
  EXPECT_EQ(slack.requests().size(), 2u);
  // One post credits both people, so distinct users are counted rather than messages.
  EXPECT_EQ(sql().scalar("SELECT count(DISTINCT user_id) FROM notification_logs WHERE "
                         "document_id = ? AND channel = 'slack'",
                         doc),
            2);
  EXPECT_EQ(sql().scalar("SELECT mentions FROM chat_posts WHERE document_id = ?", doc), 2);
}

TEST_F(OutboxPageTest, TheDashboardSaysWhenMessagesFailedOrWaitForAnotherAttempt) {
  start();
  const std::string doc = createDocument("Safety Policy", "safety");
  const std::string ann = createUser("ann", "ann@example.org", "ann");
  Browser b = adminBrowser();
  // With the steps below this covers all four cases: nothing to report, only retrying, both, and
  // only failed.
  const std::string link = "<a href=\"/admin/settings/outbox\">Open the outbox</a>";

  EXPECT_THAT(b.Get("/admin").body(), Not(HasSubstr("Open the outbox")));

  // The expected text starts with the end of an opening tag. That pins the sentence to the start
  // of its element, so a sentence about failures in front of it would not match.
  seed(doc, ann, "slack", store::kOutboxRetrying);
  EXPECT_THAT(b.Get("/admin").body(),
              HasSubstr("\">1 message(s) wait for another attempt. " + link + "</div>"));

  seed(doc, ann, "slack");
  seed(doc, ann, "email");
  EXPECT_THAT(b.Get("/admin").body(),
              HasSubstr("\">2 message(s) could not be delivered. 1 message(s) wait for another "
                        "attempt. " +
                        link + "</div>"));

  // The row is removed by SQL because its next attempt is an hour away. The next request has to
  // count afresh.
  sql().exec("DELETE FROM outbox WHERE status = 'retrying'");
  EXPECT_THAT(b.Get("/admin").body(),
              HasSubstr("\">2 message(s) could not be delivered. " + link + "</div>"));
}

}  // namespace
}  // namespace veridy::server
