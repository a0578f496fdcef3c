// A notification run as the wing runs it: the rows are committed before start() returns, the
// first attempts go on without the caller, at most four recipients at once, and the run's
// progress and outcome read the same from the outbox as from the run.

#include "delivery/notification_run.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "base/due_date.h"
#include "base/strings.h"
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
using veridy::testing::LogCapture;

// A webhook that holds every post until released, counting how many it holds at once.
class Gate {
 public:
  // Called on the peer's side for each post. The count goes up before the wait and is announced,
  // so waitHeld can see it; the wait gives up the mutex, which lets further posts come in and be
  // counted. Once the gate is open, a post passes straight through. Posts that mention bob get a
  // 400, the others a 200.
  HttpReply hold(const HttpRequest& r) {
    std::unique_lock lock(mu_);
    ++waiting_;
    most_ = std::max(most_, waiting_);
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    --waiting_;
    return r.body.find("bob") != std::string::npos ? HttpReply(400, "no") : HttpReply(200, "ok");
  }
  // There is no way to close the gate again, so posts that arrive later are not held.
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  // Returns false if fewer than n posts are held after five seconds, so a run that delivers too
  // few at once fails the test instead of hanging it.
  bool waitHeld(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, seconds(5), [&] { return waiting_ >= n; });
  }
  // The highest number held at one time. It does not fall when posts are let go, so it can be read
  // after the run has ended.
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

// The members build on one another: the links use the tokens, and the runs use the queue, the
// links and the tokens. They are declared in that order, because members are constructed in it and
// destroyed in reverse. The queue's callback yields no dispatcher; each run is handed its own in
// start().
class NotificationRunTest : public DatabaseTest {
 protected:
  NotificationRunTest()
      : tokens_("run-test-secret", hours(1)),
        links_([] { return std::make_shared<const config::Config>(); }, tokens_),
        queue_(database_, [] { return nullptr; }),
        runs_(database_, queue_, links_, tokens_) {}
  // The destructor's body runs before the members go, so the runs are stopped while the queue,
  // links and tokens they refer to still exist.
  ~NotificationRunTest() override { runs_.stop(steady_clock::now() + seconds(5)); }

  std::int64_t rows(const std::string& where) {
    // The condition is put into the statement as it stands, so "true" counts the whole outbox.
    return database().acquire()->scalar("SELECT count(*) FROM outbox WHERE " + where);
  }
  std::int64_t count(const std::string& sql) { return database().acquire()->scalar(sql); }
  // An assigned recipient with the chat names given.
  db::User recipient(const std::string& doc, const std::string& name,
                     std::optional<std::string> slack, std::optional<std::string> rocket = {}) {
    // The user is read back after being assigned, because the run's order takes whole user records
    // and not IDs.
    const std::string id =
        stores_.users.create(store::UserFields{name, std::nullopt, slack, rocket}).ID;
    assign(doc, id);
    return stores_.users.findActive(id).value();
  }
  // The texts the webhook accepted, in the order it got them.
  static std::vector<std::string> accepted(const HttpPeer& peer, std::size_t limit = SIZE_MAX) {
    // The peer records refused posts as well. A test whose peer refuses by length passes the same
    // limit here, which leaves the posts that were taken; without a limit every request counts.
    std::vector<std::string> out;
    for (const HttpRequest& r : peer.requests()) {
      const std::string text = nlohmann::json::parse(r.body).at("text");
      if (text.size() <= limit) out.push_back(text);
    }
    return out;
  }

  tokens::Manager tokens_;
  LinkBuilder links_;
  OutboxQueue queue_;
  NotificationRuns runs_;
};

TEST_F(NotificationRunTest, TheRowsAreQueuedAtOnceAndTheAttemptsGoOnWithoutTheCaller) {
  // Declared before the peer, whose handler refers to it, so the gate is destroyed after the peer.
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
  // Fay, the last of the six, has acknowledged already. With pendingOnly set she is skipped, which
  // leaves five targets and five messages.
  const std::string skipped = order.recipients.back().ID;
  order.pendingOnly = true;
  order.acknowledged = {skipped};

  const auto run = runs_.start(order, dispatcher);
  EXPECT_EQ(run->targets(), 5);
  EXPECT_EQ(run->skipped(), 1);
  EXPECT_EQ(run->messages(), 5);
  EXPECT_EQ(rows("run_id = '" + run->id() + "'"), 5)
      << "the rows were not committed before start returned";
  // Four posts are held and the fifth recipient has to wait for a free place, so the run cannot
  // end while the gate is closed. That makes the checks up to gate.open() independent of timing.
  ASSERT_TRUE(gate.waitHeld(4));
  EXPECT_FALSE(run->waitFinished(milliseconds(50)));
  EXPECT_EQ(runs_.inProgress(doc), run);
  // A document has one run at a time: the second start gives null and adds no rows, as the next
  // count shows.
  EXPECT_EQ(runs_.start(order, dispatcher), nullptr) << "a second run of the same document started";
  EXPECT_EQ(rows("true"), 5);

  const auto progress = stores_.outbox.runsInProgress(doc);
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0].RunID, run->id());
  EXPECT_EQ(progress[0].DocumentName, "Policy");
  ASSERT_EQ(progress[0].Channels.size(), 1u);
  // All five count as queued although four posts are already at the webhook: a message in the
  // middle of its attempt is still on its way.
  EXPECT_EQ(progress[0].Channels[0].Queued, 5);

  gate.open();
  ASSERT_TRUE(run->waitFinished(seconds(10)));
  EXPECT_EQ(gate.most(), 4) << "a run delivers to four recipients at once";
  const RunTally tally = run->tally();
  // Five targets less bob, whose 400 is counted under failures.
  EXPECT_EQ(tally.notified, 4);
  EXPECT_EQ(tally.successes, (std::map<std::string, std::int64_t>{{"slack", 4}}));
  EXPECT_EQ(tally.failures, (std::map<std::string, std::int64_t>{{"slack", 1}}));
  EXPECT_EQ(runs_.inProgress(doc), nullptr);
  // Bob's refusal is permanent: the run has nothing left on its way.
  EXPECT_TRUE(stores_.outbox.runsInProgress(doc).empty());
  // The log holds only what was delivered, so bob has no entry.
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
    // A run delivers to several recipients at once, so Notify can be called from several threads.
    // A second message to the same user would replace the first.
    std::lock_guard lock(mu_);
    sent_[user.Name] = message;
    return notifier::Result{Channel(), std::nullopt};
  }
  notifier::Message of(const std::string& name) {
    std::lock_guard lock(mu_);
    // Returns a copy, so the caller can read it after the lock is released. Throws if nothing was
    // sent to that name.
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
  // Both dates lie far beyond the one-hour lifetime given to the token manager. A link that lived
  // one hour from sending would miss the lower bounds below by weeks.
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
  // Only bob, the second recipient, gets a date of his own; ann falls back to the document's.
  deadlines.setOverrides(doc, {{order.recipients[1].ID, ownDue}});
  // Read after the deadlines are set, so the record in the order is not older than they are.
  order.document = stores_.documents.findActive(doc).value();

  const auto run = runs_.start(order, dispatcher);
  ASSERT_TRUE(run->waitFinished(seconds(10)));
  const auto expiryOf = [&](const std::string& name) {
    const std::string body = keeper->of(name).Body;
    const auto at = body.find("?t=");
    EXPECT_NE(at, std::string::npos) << body;
    // The token runs from behind "?t=" to the end of its line. With "?t=" at 40 and the line break
    // at 100, it starts at 43 and is 100 - 40 - 3 = 57 characters long.
    const std::string token = body.substr(at + 3, body.find('\n', at) - at - 3);
    return tokens_.Parse(token).ExpiresAt.value();
  };
  // The due time has fractions of a second, which a token's expiry may lose. The bounds are the
  // whole seconds on either side, so rounding in either direction passes.
  EXPECT_GE(expiryOf("ann"), floor<seconds>(documentDue + hours(1)));
  EXPECT_LE(expiryOf("ann"), ceil<seconds>(documentDue + hours(1)));
  EXPECT_GE(expiryOf("bob"), floor<seconds>(ownDue + hours(1)));
  EXPECT_LE(expiryOf("bob"), ceil<seconds>(ownDue + hours(1)));
}

// An announcement run: each chat channel gets one post naming, in the channel's own words, the
// recipients it can mention, and only they are credited with it; the post is recorded once.
TEST_F(NotificationRunTest, AnAnnouncementPostsOncePerChannelAndCreditsOnlyThoseItMentions) {
  HttpPeer slack;
  HttpPeer rocket;
  auto dispatcher = notifier::NewDispatcher({notifier::NewSlackNotifier(slack.url("/hook")),
                                             notifier::NewRocketChatNotifier(rocket.url("/hook"))});
  const std::string doc = createDocument("Policy", "policy");
  RunOrder order;
  order.document = stores_.documents.findActive(doc).value();
  // Ann can be mentioned in both channels, bob only in Slack and cid in neither. Ann's Slack name
  // has blanks and an @ around it, which must not show in the mention.
  order.recipients = {recipient(doc, "ann", " @U1 ", "ann"), recipient(doc, "bob", "U2"),
                      recipient(doc, "cid", std::nullopt)};
  order.host = "veridy.test";
  order.chatAnnouncement = true;
  order.dueAt = base::ParseDueDate("2025-03-31");
  const std::string link = links_.publicLink(order.document, order.host);

  auto run = runs_.start(order, dispatcher);
  // One message for each channel, not one for each recipient.
  EXPECT_EQ(run->messages(), 2);
  ASSERT_TRUE(run->waitFinished(seconds(10)));
  const std::string sentence =
      "3 people were asked to acknowledge \"Policy\" by Mar 31, 2025: " + link;
  // Slack gets its ID form <@U1>, Rocket.Chat the plain @ann. The sentence still says three
  // people, since cid was asked too even though no channel can mention him.
  EXPECT_EQ(accepted(slack), std::vector<std::string>{sentence + "\n<@U1> <@U2>"});
  EXPECT_EQ(accepted(rocket), std::vector<std::string>{sentence + "\n@ann"});
  RunTally tally = run->tally();
  // Counts people, not mentions: ann is named in two posts but counted once, and bob makes two.
  EXPECT_EQ(tally.notified, 2);
  // Successes are for personal messages. Announcements are counted apart, by posts, in
  // announcementPosts.
  EXPECT_TRUE(tally.successes.empty());
  EXPECT_TRUE(tally.failures.empty()) << "cid was asked in the channel like everyone else";
  EXPECT_EQ(tally.announcementPosts,
            (std::map<std::string, std::int64_t>{{"rocketchat", 1}, {"slack", 1}}));
  std::vector<std::string> credited;
  database().acquire()->each(
      "SELECT u.name || ':' || l.channel FROM notification_logs l JOIN users u ON u.id = l.user_id "
      "WHERE l.run_id = ? ORDER BY 1",
      [&](const db::Row& r) { credited.push_back(r.text(0)); }, run->id());
  EXPECT_EQ(credited, (std::vector<std::string>{"ann:rocketchat", "ann:slack", "bob:slack"}));
  std::vector<std::string> posts;
  database().acquire()->each(
      "SELECT channel || ':' || mentions || ':' || kind FROM chat_posts WHERE run_id = ? ORDER BY "
      "1",
      [&](const db::Row& r) { posts.push_back(r.text(0)); }, run->id());
  EXPECT_EQ(posts, (std::vector<std::string>{"rocketchat:1:announcement", "slack:2:announcement"}));
  EXPECT_EQ(rows("true"), 0);

  // Without a due date the sentence ends at the name; nobody to mention: a post for the room.
  order.dueAt.reset();
  // The two removals drop cid and bob. With dan added, who has no chat name, two people are asked
  // and ann is the only one either channel can mention.
  order.recipients.pop_back();
  order.recipients.pop_back();
  order.recipients.push_back(recipient(doc, "dan", std::nullopt));
  run = runs_.start(order, dispatcher);
  ASSERT_TRUE(run->waitFinished(seconds(10)));
  // The peers still hold the first run's post, so the last one is compared.
  EXPECT_EQ(accepted(rocket).back(),
            "2 people were asked to acknowledge \"Policy\": " + link + "\n@ann");
  EXPECT_EQ(accepted(slack).back(),
            "2 people were asked to acknowledge \"Policy\": " + link + "\n<@U1>");
}

// A service that refuses a long post, with 413 or with 400, gets it again in halves until it
// takes them: every mention reaches the channel exactly once and is credited once.
TEST_F(NotificationRunTest, AnAnnouncementRefusedForItsLengthIsSplitAndNoMentionIsLost) {
  const struct {
    // Each mention is 27 characters, so 60 of them with blanks between take 60 * 27 + 59 = 1679,
    // over both limits. Half of them take 30 * 27 + 29 = 839, still over 700, so one split is not
    // enough in either case.
    int status;
    std::size_t takes;  // the longest post the service accepts
  } cases[] = {{413, 300}, {400, 700}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    LogCapture log;
    HttpPeer slack([&](const HttpRequest& r) {
      const std::string text = nlohmann::json::parse(r.body).at("text");
      return text.size() > c.takes ? HttpReply(c.status, "msg_too_long") : HttpReply(200, "ok");
    });
    auto dispatcher = notifier::NewDispatcher({notifier::NewSlackNotifier(slack.url("/hook"))});
    // Both cases use the same database, so each document needs an address of its own.
    const std::string doc = createDocument("Policy", "policy-" + std::to_string(c.status));
    RunOrder order;
    order.document = stores_.documents.findActive(doc).value();
    std::set<std::string> handles;
    for (int i = 0; i < 60; ++i) {
      // The padded number keeps the handles distinct and all 24 characters long, which makes the
      // length of a post predictable.
      const std::string handle = fmt::format("U{:03}{}", i, std::string(20, 'X'));
      handles.insert("<@" + handle + ">");
      order.recipients.push_back(recipient(doc, "user" + std::to_string(i), handle));
    }
    order.chatAnnouncement = true;

    const auto run = runs_.start(order, dispatcher);
    ASSERT_EQ(run->messages(), 1) << "the whole announcement fits one post of ours";
    ASSERT_TRUE(run->waitFinished(seconds(10)));

    // A multiset, so that a mention posted twice makes the comparison fail; a plain set would hide
    // it.
    std::multiset<std::string> mentioned;
    const std::vector<std::string> posts = accepted(slack, c.takes);
    for (const std::string& post : posts) {
      // Whether a post opens with the sentence or with "(continued)", its mentions begin after the
      // first line break.
      const std::string mentions = post.substr(post.find('\n') + 1);
      for (const std::string& m : base::Split(mentions, ' ')) mentioned.insert(m);
      EXPECT_TRUE(post.starts_with("60 people were asked") || post.starts_with("(continued)\n"))
          << post;
    }
    EXPECT_EQ(mentioned, std::multiset<std::string>(handles.begin(), handles.end()));
    EXPECT_GT(posts.size(), 2u);
    EXPECT_EQ(rows("true"), 0) << "a part was left behind";
    const RunTally tally = run->tally();
    EXPECT_EQ(tally.notified, 60);
    // Refused attempts are not counted as posts, only the parts the service took. None is counted
    // as failed either, since each refused text went out in smaller parts.
    EXPECT_EQ(tally.announcementPosts.at("slack"), static_cast<std::int64_t>(posts.size()));
    EXPECT_TRUE(tally.failedAnnouncementPosts.empty());
    const std::string ofRun = " WHERE run_id = '" + run->id() + "'";
    EXPECT_EQ(count("SELECT count(*) FROM notification_logs" + ofRun), 60);
    // Together with the total above, this shows 60 entries for 60 different people: splitting
    // credits nobody twice and leaves nobody out.
    EXPECT_EQ(count("SELECT count(DISTINCT user_id) FROM notification_logs" + ofRun), 60);
    EXPECT_EQ(count("SELECT sum(mentions) FROM chat_posts" + ofRun), 60);
    EXPECT_FALSE(log.with({"announcement split", "status=" + std::to_string(c.status)}).empty());
  }
}

}  // namespace
}  // namespace veridy::delivery
