// The dispatcher: which channels a delivery goes to, in which order, and what it reports.

#include "notifier/notifier.h"

#include <gtest/gtest.h>

#include <mutex>

#include "base/log.h"

namespace veridy::notifier {
namespace {

// A channel that records whom it was asked to reach and answers as told.
class FakeNotifier final : public Notifier {
 public:
  // The defaults give a channel that succeeds. With reachable false the error is ignored, because
  // Notify returns before it builds a Result.
  FakeNotifier(std::string channel, std::vector<std::string>& calls, bool reachable = true,
               std::optional<std::string> error = std::nullopt)
      : channel_(std::move(channel)), calls_(calls), reachable_(reachable), error_(std::move(error)) {}
  std::string Channel() const override { return channel_; }
  std::optional<Result> Notify(const Context&, const db::User& user, const Message&) override {
    // Recorded before the reachability check, so an unreachable channel still shows up in calls.
    calls_.push_back(channel_ + ":" + user.Name);
    if (!reachable_) return std::nullopt;
    return Result{channel_, error_};
  }

 private:
  std::string channel_;
  // Refers to the fixture's vector, shared by the fakes of a test so that the order across
  // channels is visible. It must outlive them.
  std::vector<std::string>& calls_;
  bool reachable_;
  std::optional<std::string> error_;
};

class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink captures the fixture, so the default logger must be replaced before the fixture is
    // destroyed; TearDown does that.
    log::SetDefault(std::make_shared<log::Logger>([this](std::string_view line) {
      std::lock_guard lock(mu);
      logged += std::string(line) + "\n";
    }));
    user.Name = "Ann";
  }
  void TearDown() override { log::SetDefault(std::make_shared<log::Logger>(log::StderrSink())); }

  std::shared_ptr<Notifier> fake(std::string channel, bool reachable = true,
                                 std::optional<std::string> error = std::nullopt) {
    return std::make_shared<FakeNotifier>(std::move(channel), calls, reachable, std::move(error));
  }

  std::mutex mu;
  std::string logged;
  std::vector<std::string> calls;
  db::User user;
};

TEST_F(DispatcherTest, DropsAbsentNotifiersAndKeepsTheOrder) {
  // Three entries go in and two remain: the null pointer is dropped rather than called.
  const auto d = NewDispatcher({nullptr, fake("slack"), fake("rocketchat")});
  EXPECT_EQ(d->notifiers().size(), 2u);
  EXPECT_FALSE(d->HasEmail());
  d->NotifyUser({}, user, {});
  EXPECT_EQ(calls, (std::vector<std::string>{"slack:Ann", "rocketchat:Ann"}));
}

TEST_F(DispatcherTest, FiltersByTheEmailChannelName) {
  const auto d = NewDispatcher({fake("email"), fake("slack"), fake("rocketchat")});
  EXPECT_TRUE(d->HasEmail());
  // calls is not cleared between the two sends, so the final comparison also proves that neither
  // send touched the other's channels.
  const auto email = d->NotifyEmail({}, user, {});
  ASSERT_EQ(email.size(), 1u);
  EXPECT_EQ(email[0].Channel, "email");
  const auto chat = d->NotifyChat({}, user, {});
  ASSERT_EQ(chat.size(), 2u);
  EXPECT_EQ(calls, (std::vector<std::string>{"email:Ann", "slack:Ann", "rocketchat:Ann"}));
}

TEST_F(DispatcherTest, UnreachableIsNoEntryAndAFailureIsLoggedOnceWhileTheOthersGoOn) {
  // One channel of each outcome: unreachable, failing, succeeding. The first yields no entry, so
  // slack is results[0] and rocketchat, called after the failure, is results[1].
  const auto d = NewDispatcher({fake("email", false), fake("slack", true, "connection refused"), fake("rocketchat")});
  const auto results = d->NotifyUser({}, user, {});
  ASSERT_EQ(results.size(), 2u);
  EXPECT_FALSE(results[0].IsSuccess());
  EXPECT_EQ(results[0].Channel, "slack");
  EXPECT_TRUE(results[1].IsSuccess());
  EXPECT_NE(logged.find("level=WARN msg=\"notification delivery failed\" channel=slack error=\"connection refused\""),
            std::string::npos)
      << logged;
  // Searches again from one character past the first hit; npos means the warning occurs no second
  // time. The check above has already shown that it occurs at all.
  EXPECT_EQ(logged.find("notification delivery failed", logged.find("notification delivery failed") + 1),
            std::string::npos);
}

TEST(NotifierContext, DeadlineAndCancellation) {
  Context unbounded;
  EXPECT_FALSE(unbounded.done());
  // A limit of zero has run out at once, and remaining() reports 0 rather than a negative
  // duration.
  const Context limited = unbounded.limitedTo(std::chrono::milliseconds(0));
  EXPECT_TRUE(limited.done());
  EXPECT_EQ(limited.remaining().count(), 0);
  auto flag = std::make_shared<std::atomic<bool>>(false);
  Context run;
  // The context shares the flag instead of copying its value, so the store below is seen by a
  // context that was set up earlier.
  run.cancelled = flag;
  EXPECT_FALSE(run.done());
  flag->store(true);
  EXPECT_TRUE(run.done());
}

}  // namespace
}  // namespace veridy::notifier
