// A notification run as the wing runs it: the rows are committed before start() returns, the
// first attempts go on without the caller, at most four recipients at once, and the run's
// progress and outcome read the same from the outbox as from the run.

#include "delivery/notification_run.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "delivery/channels.h"
#include "notifier/http_peer.h"
#include "notifier/webhook.h"
#include "store/deadlines.h"
#include "support/delivery_fixture.h"

namespace veridy::delivery {
namespace {

using namespace std::chrono;
using veridy::testing::DatabaseTest;
using veridy::testing::HttpPeer;
using veridy::testing::HttpReply;
using veridy::testing::HttpRequest;

// A webhook that holds every post until released, counting how many it holds at once.
class Gate {
 public:
  HttpReply hold(const HttpRequest& r) {
    std::unique_lock lock(mu_);
    ++waiting_;
    most_ = std::max(most_, waiting_);
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    --waiting_;
    return r.body.find("bob") != std::string::npos ? HttpReply(400, "no") : HttpReply(200, "ok");
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  bool waitHeld(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, seconds(5), [&] { return waiting_ >= n; });
  }
  int most() {
    std::lock_guard lock(mu_);
    return most_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int waiting_ = 0;
  int most_ = 0;
  bool open_ = false;
};

class NotificationRunTest : public DatabaseTest {
 protected:
  NotificationRunTest()
      : tokens_("run-test-secret", hours(1)),
        links_([] { return std::make_shared<const config::Config>(); }, tokens_),
        queue_(database_, [] { return nullptr; }),
        runs_(database_, queue_, links_, tokens_) {}
  ~NotificationRunTest() override { runs_.stop(steady_clock::now() + seconds(5)); }

  std::int64_t rows(const std::string& where) {
    return database().acquire()->scalar("SELECT count(*) FROM outbox WHERE " + where);
  }

  tokens::Manager tokens_;
  LinkBuilder links_;
  OutboxQueue queue_;
  NotificationRuns runs_;
};

TEST_F(NotificationRunTest, TheRowsAreQueuedAtOnceAndTheAttemptsGoOnWithoutTheCaller) {
  Gate gate;
  HttpPeer slack([&](const HttpRequest& r) { return gate.hold(r); });
  auto dispatcher = notifier::NewDispatcher({notifier::NewSlackNotifier(slack.url("/hook"))});
  const std::string doc = createDocument("Policy", "policy");
  RunOrder order;
  order.document = stores_.documents.findActive(doc).value();
  for (const char* name : {"ann", "bob", "cid", "dan", "eve", "fay"}) {
    const std::string id = createUser(name, std::nullopt, name);
    assign(doc, id);
    order.recipients.push_back(stores_.users.findActive(id).value());
  }
  const std::string skipped = order.recipients.back().ID;
  order.pendingOnly = true;
  order.acknowledged = {skipped};

  const auto run = runs_.start(order, dispatcher);
  EXPECT_EQ(run->targets(), 5);
  EXPECT_EQ(run->skipped(), 1);
  EXPECT_EQ(run->messages(), 5);
  EXPECT_EQ(rows("run_id = '" + run->id() + "'"), 5)
      << "the rows were not committed before start returned";
  ASSERT_TRUE(gate.waitHeld(4));
  EXPECT_FALSE(run->waitFinished(milliseconds(50)));
  EXPECT_EQ(runs_.inProgress(doc), run);
  EXPECT_EQ(runs_.start(order, dispatcher), nullptr) << "a second run of the same document started";
  EXPECT_EQ(rows("1"), 5);

  const auto progress = stores_.outbox.runsInProgress(doc);
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0].RunID, run->id());
  EXPECT_EQ(progress[0].DocumentName, "Policy");
  ASSERT_EQ(progress[0].Channels.size(), 1u);
  EXPECT_EQ(progress[0].Channels[0].Queued, 5);

  gate.open();
  ASSERT_TRUE(run->waitFinished(seconds(10)));
  EXPECT_EQ(gate.most(), 4) << "a run delivers to four recipients at once";
  const RunTally tally = run->tally();
  EXPECT_EQ(tally.notified, 4);
  EXPECT_EQ(tally.successes, (std::map<std::string, std::int64_t>{{"slack", 4}}));
  EXPECT_EQ(tally.failures, (std::map<std::string, std::int64_t>{{"slack", 1}}));
  EXPECT_EQ(runs_.inProgress(doc), nullptr);
  // Bob's refusal is permanent: the run has nothing left on its way.
  EXPECT_TRUE(stores_.outbox.runsInProgress(doc).empty());
  EXPECT_EQ(database().acquire()->scalar("SELECT count(*) FROM notification_logs WHERE run_id = ?",
                                         run->id()),
            4);
}


// An e-mail channel that keeps what it was asked to send.
class Keeper final : public notifier::Notifier {
 public:
  std::string Channel() const override { return std::string(notifier::kChannelEmail); }
  std::optional<notifier::Result> Notify(const notifier::Context&, const db::User& user,
                                         const notifier::Message& message) override {
    std::lock_guard lock(mu_);
    sent_[user.Name] = message;
    return notifier::Result{Channel(), std::nullopt};
  }
  notifier::Message of(const std::string& name) {
    std::lock_guard lock(mu_);
    return sent_.at(name);
  }

 private:
  std::mutex mu_;
  std::map<std::string, notifier::Message> sent_;
};

// A link sent weeks before the due date still opens on the due day, and for the lifetime after
// it: the recipient's own due date where one is set, else the document's.
TEST_F(NotificationRunTest, PersonalLinksLiveTheLifetimePastTheDueDate) {
  auto keeper = std::make_shared<Keeper>();
  auto dispatcher = notifier::NewDispatcher({keeper});
  const std::string doc = createDocument("Policy", "policy");
  const base::Time documentDue = base::Now() + hours(24 * 30);
  const base::Time ownDue = base::Now() + hours(24 * 60);
  RunOrder order;
  for (const char* name : {"ann", "bob"}) {
    const std::string id = createUser(name, std::string(name) + "@example.org");
    assign(doc, id);
    order.recipients.push_back(stores_.users.findActive(id).value());
  }
  store::Deadlines deadlines(database());
  deadlines.setForDocument(doc, {documentDue, {}});
  deadlines.setOverrides(doc, {{order.recipients[1].ID, ownDue}});
  order.document = stores_.documents.findActive(doc).value();

  const auto run = runs_.start(order, dispatcher);
  ASSERT_TRUE(run->waitFinished(seconds(10)));
  const auto expiryOf = [&](const std::string& name) {
    const std::string body = keeper->of(name).Body;
    const auto at = body.find("?t=");
    EXPECT_NE(at, std::string::npos) << body;
    const std::string token = body.substr(at + 3, body.find('\n', at) - at - 3);
    return tokens_.Parse(token).ExpiresAt.value();
  };
  EXPECT_GE(expiryOf("ann"), floor<seconds>(documentDue + hours(1)));
  EXPECT_LE(expiryOf("ann"), ceil<seconds>(documentDue + hours(1)));
  EXPECT_GE(expiryOf("bob"), floor<seconds>(ownDue + hours(1)));
  EXPECT_LE(expiryOf("bob"), ceil<seconds>(ownDue + hours(1)));
}

}  // namespace
}  // namespace veridy::delivery
