// The outbox and its delivery queue against real peers: a chat webhook that fails its first
// attempts, a real SMTP server that is unreachable until the settings name it, and scripted SMTP
// answers that are transient or permanent. Retries are made quick by the queue's options; no
// test sleeps for a fixed time, each waits for the state it expects.

#include "delivery/outbox_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "notifier/email.h"
#include "notifier/http_peer.h"
#include "notifier/smtp_peers.h"
#include "notifier/webhook.h"
#include "support/delivery_fixture.h"

namespace veridy::delivery {
namespace {

using namespace std::chrono;
using veridy::testing::ClosedPort;
using veridy::testing::DatabaseTest;
using veridy::testing::HttpPeer;
using veridy::testing::HttpReply;
using veridy::testing::LogCapture;
using veridy::testing::SMTPPeer;
using veridy::testing::StandIn;

QueueOptions quickRetries(std::int64_t maxAttempts = 5) {
  QueueOptions o;
  o.retry.firstDelay = milliseconds(20);
  o.retry.maxDelay = milliseconds(80);
  o.retry.maxAttempts = maxAttempts;
  return o;
}

std::shared_ptr<notifier::Notifier> smtpTo(std::uint16_t port) {
  config::SMTPConfig cfg;
  cfg.Host = "127.0.0.1";
  cfg.Port = port;
  cfg.FromAddress = "veridy@example.org";
  return notifier::NewEmailNotifier(cfg);
}

class OutboxQueueTest : public DatabaseTest {
 protected:
  // Queues one message per user over every channel of `dispatcher`, as a sending run does.
  void queueFor(const notifier::Dispatcher& dispatcher, const std::string& doc,
                const std::vector<std::string>& users) {
    for (const std::string& id : users) {
      const db::User user = stores_.users.findActive(id).value();
      const notifier::Message message{"Veridy: Policy", "body for " + user.Name, "",
                                      "chat for " + user.Name};
      auto entries = outboxEntries(dispatcher, store::kKindNotification, doc, user, message,
                                   [](std::string_view) { return true; });
      stores_.outbox.enqueueAll(entries);
    }
  }

  // Waits up to ten seconds for `done`.
  template <typename Fn>
  bool eventually(Fn done) {
    const auto until = steady_clock::now() + seconds(10);
    while (!done()) {
      if (steady_clock::now() > until) return false;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return true;
  }

  std::int64_t rows(const std::string& where = "true") {
    return database().acquire()->scalar("SELECT count(*) FROM outbox WHERE " + where);
  }
  std::int64_t logged(const std::string& channel) {
    return database().acquire()->scalar("SELECT count(*) FROM notification_logs WHERE channel = ?",
                                        channel);
  }

  LogCapture log_;
};

TEST(RetryPolicyTest, DoublesFromTheFirstPauseUpToTheCap) {
  const RetryPolicy p{seconds(30), minutes(5), 10};
  const std::vector<std::pair<std::int64_t, milliseconds>> cases = {
      {1, seconds(30)},  {2, seconds(60)}, {3, seconds(120)},
      {4, seconds(240)}, {5, minutes(5)},  {40, minutes(5)}};
  for (const auto& [attempts, pause] : cases) EXPECT_EQ(p.delayAfter(attempts), pause) << attempts;
}

TEST_F(OutboxQueueTest, AWebhookThatFailsItsFirstAttemptsGetsEachMessageOnceItRecovers) {
  std::mutex mu;
  int calls = 0;
  std::multiset<std::string> accepted;
  HttpPeer slack([&](const veridy::testing::HttpRequest& r) {
    // Down, then rate-limited, then well.
    std::lock_guard lock(mu);
    const int n = ++calls;
    if (n <= 3) return HttpReply(503);
    if (n <= 5) return HttpReply(429);
    accepted.insert(r.body);
    return HttpReply(200, "ok");
  });
  auto dispatcher = notifier::NewDispatcher({notifier::NewSlackNotifier(slack.url("/hook"))});
  const std::string doc = createDocument("Policy", "policy");
  std::vector<std::string> users;
  for (const char* name : {"ann", "bob", "cid"})
    users.push_back(createUser(name, std::nullopt, name));
  queueFor(*dispatcher, doc, users);
  ASSERT_EQ(rows("status = 'queued'"), 3);

  OutboxQueue queue(
      database_, [dispatcher] { return dispatcher; }, quickRetries());
  queue.start();
  ASSERT_TRUE(eventually([&] { return rows() == 0; })) << rows("status = 'failed'") << " failed";
  queue.stop(steady_clock::now() + seconds(5));

  // Every recipient's text arrived exactly once among the accepted posts.
  std::lock_guard lock(mu);
  ASSERT_EQ(accepted.size(), 3u);
  for (const char* name : {"ann", "bob", "cid"}) {
    const auto mention = std::string("chat for ") + name;
    EXPECT_EQ(
        std::count_if(accepted.begin(), accepted.end(),
                      [&](const std::string& b) { return b.find(mention) != std::string::npos; }),
        1)
        << name;
  }
  EXPECT_EQ(logged("slack"), 3);
  EXPECT_FALSE(log_.with({"notification delivery failed", "status 503"}).empty());
}

TEST_F(OutboxQueueTest, PermanentRefusalsAndExhaustedRetriesEndFailedAndCanBeRetriedOrDiscarded) {
  HttpPeer refusing(
      [](const veridy::testing::HttpRequest&) { return HttpReply(400, "invalid_payload"); });
  HttpPeer down([](const veridy::testing::HttpRequest&) { return HttpReply(502); });
  auto dispatcher = notifier::NewDispatcher({notifier::NewSlackNotifier(refusing.url("/a")),
                                             notifier::NewRocketChatNotifier(down.url("/b"))});
  const std::string doc = createDocument("Policy", "policy");
  queueFor(*dispatcher, doc, {createUser("ann")});

  OutboxQueue queue(
      database_, [dispatcher] { return dispatcher; }, quickRetries(3));
  queue.start();
  ASSERT_TRUE(eventually([&] { return rows("status = 'failed'") == 2; }));
  // The refusal was not repeated; the server error was tried until the attempts ran out.
  EXPECT_EQ(refusing.requests().size(), 1u);
  EXPECT_EQ(down.requests().size(), 3u);
  EXPECT_EQ(rows("channel = 'slack' AND attempts = 1 AND last_error = 'slack webhook returned "
                 "status 400: invalid_payload'"),
            1);
  EXPECT_EQ(rows("channel = 'rocketchat' AND attempts = 3"), 1);
  EXPECT_EQ(stores_.outbox.counts().Failed, 2);

  // "retry now" gives a failed row one more attempt; "discard" removes it for good.
  const auto listed = stores_.outbox.list(10, 0);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].DocumentName, "Policy");
  const std::string slackRow =
      listed[0].Entry.Channel == "slack" ? listed[0].Entry.ID : listed[1].Entry.ID;
  const std::string rocketRow =
      listed[0].Entry.Channel == "slack" ? listed[1].Entry.ID : listed[0].Entry.ID;
  ASSERT_TRUE(stores_.outbox.retryNow(slackRow, base::Now()));
  queue.wake();
  ASSERT_TRUE(eventually([&] { return refusing.requests().size() == 2; }));
  ASSERT_TRUE(eventually([&] { return rows("status = 'failed'") == 2; }));
  EXPECT_TRUE(stores_.outbox.discard(rocketRow));
  EXPECT_FALSE(stores_.outbox.discard(rocketRow));
  EXPECT_FALSE(stores_.outbox.retryNow("00000000-0000-4000-8000-000000000000", base::Now()));
  EXPECT_EQ(rows(), 1);
  queue.stop(steady_clock::now() + seconds(5));
}

// The settings name an SMTP server where nothing listens; the messages wait, retrying, and go
// out once each when the settings name a working server.
TEST_F(OutboxQueueTest, MailQueuedDuringAnOutageGoesOutOnceWhenTheServerIsThere) {
  ClosedPort nothing;
  SMTPPeer peer(dir_, {});
  std::mutex mu;
  auto current = notifier::NewDispatcher({smtpTo(nothing.port())});
  const std::string doc = createDocument("Policy", "policy");
  std::vector<std::string> users;
  for (int i = 0; i < 6; ++i) {
    const std::string n = std::to_string(i);
    users.push_back(createUser("user" + n, "user" + n + "@example.org"));
  }
  users.push_back(createUser("no address"));
  queueFor(*current, doc, users);

  QueueOptions options = quickRetries(1000);
  OutboxQueue queue(
      database_,
      [&] {
        std::lock_guard lock(mu);
        return current;
      },
      options);
  queue.start();
  ASSERT_TRUE(eventually([&] { return rows("status = 'retrying' AND attempts >= 2") == 6; }));
  // A recipient without an address is no failure: its row went without a trace.
  EXPECT_EQ(rows(), 6);
  {
    std::lock_guard lock(mu);
    current = notifier::NewDispatcher({smtpTo(peer.port())});
  }
  ASSERT_TRUE(eventually([&] { return rows() == 0; }));
  queue.stop(steady_clock::now() + seconds(5));

  std::multiset<std::string> to;
  for (const auto& event : peer.events("data")) to.insert(event["rcpt_tos"][0].get<std::string>());
  EXPECT_EQ(to.size(), 6u);
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(to.count("user" + std::to_string(i) + "@example.org"), 1u) << i;
  EXPECT_EQ(logged("email"), 6);
}

// How each SMTP answer is taken: a 4xx reply waits for another attempt, a 5xx reply ends the
// message, and a refused QUIT after the server took the message is never sent again.
TEST_F(OutboxQueueTest, SmtpRepliesDecideBetweenRetryAndFailure) {
  struct Case {
    StandIn::Rule rule;
    std::string status;  // after the first attempt
  };
  const std::vector<Case> cases = {
      {{"RCPT TO", "451 4.3.0 try again later"}, "retrying"},
      {{"MAIL FROM", "421 4.7.0 too many connections"}, "retrying"},
      {{"RCPT TO", "550 5.1.1 no such user"}, "failed"},
      {{".", "554 5.6.0 message refused"}, "failed"},
      {{"QUIT", "500 5.5.1 confused"}, "failed"},
  };
  const std::string doc = createDocument("Policy", "policy");
  const std::string ann = createUser("ann", "ann@example.org");
  store::Outbox& outbox = stores_.outbox;
  for (const Case& c : cases) {
    StandIn server("220 standin", StandIn::Script({c.rule}));
    auto dispatcher = notifier::NewDispatcher({smtpTo(server.port())});
    queueFor(*dispatcher, doc, {ann});
    const auto claimed = outbox.claimDue(base::Now(), 10, "test");
    ASSERT_EQ(claimed.size(), 1u);
    const auto result = deliverEntry(outbox, *dispatcher, claimed[0], {}, quickRetries().retry);
    ASSERT_TRUE(result && result->Error) << c.rule.reply;
    EXPECT_EQ(rows("status = '" + c.status + "'"), 1) << c.rule.reply;
    database().acquire()->exec("DELETE FROM outbox");
  }
}

// A process that starts takes back only what nobody works on any more: its own claims never
// exist yet, a claim of another process is left alone while that process may still be sending
// (unless this process holds the database alone), and a claim older than an attempt can last
// is taken back in any case.
TEST_F(OutboxQueueTest, AtStartOnlyClaimsOfProcessesThatAreGoneAreQueuedAgain) {
  auto dispatcher =
      notifier::NewDispatcher({notifier::NewSlackNotifier("http://127.0.0.1:9/never")});
  const std::string doc = createDocument("Policy", "policy");
  const struct {
    const char* what;
    base::Time claimedAt;
    bool othersAreGone;
    std::int64_t requeued;
  } cases[] = {
      {"another process, just now", base::Now(), false, 0},
      {"another process, long ago", base::Now() - minutes(10), false, 1},
      {"another process, this one holds the database", base::Now(), true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    database().acquire()->exec("DELETE FROM outbox");
    queueFor(*dispatcher, doc, {createUser("ann")});
    ASSERT_EQ(stores_.outbox.claimDue(base::Now(), 1, "other:1").size(), 1u);
    database().acquire()->exec("UPDATE outbox SET claimed_at = ?", c.claimedAt);
    EXPECT_EQ(stores_.outbox.requeueInterrupted("me:2", base::Now() - minutes(2), c.othersAreGone),
              c.requeued);
    EXPECT_EQ(rows("status = 'queued' AND claimed_by IS NULL"), c.requeued);
  }
  // A row held by a worker can be neither discarded nor retried, and its claimant gives back
  // what it did not attempt.
  database().acquire()->exec("DELETE FROM outbox");
  queueFor(*dispatcher, doc, {createUser("bob"), createUser("cid")});
  const auto held = stores_.outbox.claimDue(base::Now(), 2, "me:2");
  ASSERT_EQ(held.size(), 2u);
  EXPECT_FALSE(stores_.outbox.discard(held[0].ID));
  EXPECT_FALSE(stores_.outbox.retryNow(held[0].ID, base::Now()));
  EXPECT_EQ(stores_.outbox.releaseClaims("other:1"), 0);
  EXPECT_EQ(stores_.outbox.releaseClaims("me:2"), 2);
  EXPECT_EQ(rows("status = 'queued'"), 2);
}

// Nothing happens while nothing is queued: no statement that writes, however long the queue
// waits; a message queued then goes out as soon as the queue is woken.
TEST_F(OutboxQueueTest, AnIdleQueueWritesNothingAndAWakeSendsAtOnce) {
  HttpPeer slack;
  auto dispatcher = notifier::NewDispatcher({notifier::NewSlackNotifier(slack.url("/hook"))});
  OutboxQueue queue(
      database_, [dispatcher] { return dispatcher; }, quickRetries());
  queue.start();  // takes back what a process left in flight: a write of its own
  std::atomic<int> commits = 0;
  database().setCommitObserver([&](nanoseconds, std::size_t) { ++commits; });
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(commits.load(), 0) << "an idle queue wrote";

  queueFor(*dispatcher, createDocument("Policy", "policy"), {createUser("ann")});
  queue.wake();
  ASSERT_TRUE(eventually([&] { return rows() == 0; }));
  EXPECT_EQ(slack.requests().size(), 1u);
  queue.stop(steady_clock::now() + seconds(5));
  database().setCommitObserver({});
}

}  // namespace
}  // namespace veridy::delivery
