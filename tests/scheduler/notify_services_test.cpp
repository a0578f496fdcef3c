// The server's notification services as a settings change rebuilds them: which scheduler gets
// installed, what a schedule the timer refuses does, and the report's timer that starts and
// stops with the server.

#include "server/notify_services.h"

#include <gtest/gtest.h>

#include "notifier/http_peer.h"
#include "support/delivery_fixture.h"

namespace veridy::server {
namespace {

using namespace std::chrono;
using veridy::testing::DatabaseTest;
using veridy::testing::HttpPeer;
using veridy::testing::LogCapture;

// The fixture runs NotifyServices over a test database and a real HTTP peer, with the settings
// read through a callback. Each test first swaps in a config with configure(), then calls
// rebuildNotifyServices() and looks at the dispatcher and scheduler that this installed. The later
// tests also drive the service from reportTimer(), which starts and stops whichever scheduler is
// installed at that moment.
class NotifyServicesTest : public DatabaseTest {
 protected:
  // The callbacks capture this and read cfg_ when called, so a config set after construction is
  // the one a rebuild sees.
  NotifyServicesTest()
      : tokens_("notify-services-test", hours(1)),
        accountLinks_("notify-services-test"),
        delivery_([this] { return cfg_; }, database_, tokens_, accountLinks_),
        services_([this] { return cfg_; }, database_, delivery_) {}

  // Installs a new Config object instead of editing the old one, so code still holding the
  // previous pointer keeps unchanged values.
  void configure(const std::string& webhook, bool reportEnabled, const std::string& schedule) {
    auto cfg = std::make_shared<config::Config>();
    cfg->SlackWebhookURL = webhook;
    cfg->DailyReportEnabled = reportEnabled;
    cfg->DailyReportTime = schedule;
    cfg_ = cfg;
  }
  // An empty result means fn threw nothing, so comparing with "" asserts success.
  static std::string errorOf(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  HttpPeer hook_;
  std::shared_ptr<const config::Config> cfg_ = std::make_shared<config::Config>();
  tokens::Manager tokens_;
  tokens::AccountLinks accountLinks_;
  delivery::Delivery delivery_;
  NotifyServices services_;
};

TEST_F(NotifyServicesTest, ASchedulerOnlyWithAChannelAndAnEnabledValidSchedule) {
  // One capture spans all four cases, so the final count of one also shows that the three valid or
  // switched-off cases logged no such error.
  LogCapture logs;
  const struct {
    const char* name;
    std::string webhook;
    bool enabled;
    const char* schedule;
    bool dispatcher;
    bool scheduler;
  } cases[] = {
      {"channel and schedule", hook_.url("/hook"), true, "18:30", true, true},
      {"report off", hook_.url("/hook"), false, "18:30", true, false},
      {"no channel", "", true, "18:30", false, false},
      {"invalid schedule", hook_.url("/hook"), true, "noon", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    configure(c.webhook, c.enabled, c.schedule);
    services_.rebuildNotifyServices();
    EXPECT_EQ(services_.notify() != nullptr, c.dispatcher);
    EXPECT_EQ(services_.reportScheduler() != nullptr, c.scheduler);
  }
  EXPECT_EQ(logs.with({"level=ERROR", "msg=\"daily report disabled: invalid schedule\"",
                       "schedule=noon", "error=\"invalid schedule specification: noon\""})
                .size(),
            1U);
}

TEST_F(NotifyServicesTest, AScheduleTheTimerRefusesIsReportedAndStaysInstalled) {
  configure(hook_.url("/hook"), true, "0 0 0 30 2 *");
  // "noon" above fails while the schedule is read, and no scheduler is installed. This one is well
  // formed, but 30 February never comes, so it is refused only when the job is added at the start
  // that the true argument asks for.
  EXPECT_EQ(errorOf([&] { services_.rebuildNotifyServices(true); }),
            "start scheduler: add daily report job: schedule never fires: 0 0 0 30 2 *");
  EXPECT_NE(services_.notify(), nullptr);
  EXPECT_NE(services_.reportScheduler(), nullptr);

  // The server's start logs the same refusal and serves on.
  LogCapture logs;
  const auto service = services_.reportTimer();
  EXPECT_EQ(service->name(), "daily report");
  EXPECT_EQ(errorOf([&] { service->start(); }), "");
  EXPECT_EQ(
      logs.with({"level=ERROR", "msg=\"scheduler start failed\"", "schedule never fires"}).size(),
      1U);
  // Stopping must also work when the start before it failed.
  EXPECT_EQ(errorOf([&] { service->stop(steady_clock::now() + seconds(1)); }), "");
}

TEST_F(NotifyServicesTest, TheServiceStartsTheInstalledSchedulerAndARebuildReplacesIt) {
  configure(hook_.url("/hook"), true, "* * * * * *");
  services_.rebuildNotifyServices();
  const auto service = services_.reportTimer();
  service->start();
  // The schedule fires every second, so 2.5 seconds leave room for a firing and its post.
  const auto deadline = steady_clock::now() + milliseconds(2500);
  while (hook_.requests().empty() && steady_clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(10));
  ASSERT_FALSE(hook_.requests().empty());

  // A settings save without a report: the old timer ends, nothing new is installed.
  configure(hook_.url("/hook"), false, "");
  services_.rebuildNotifyServices(true);
  EXPECT_EQ(services_.reportScheduler(), nullptr);
  std::this_thread::sleep_for(milliseconds(300));  // a report in flight may still post
  const std::size_t sent = hook_.requests().size();
  // Longer than the one-second interval, so a timer that had survived the rebuild would post again
  // and change the count.
  std::this_thread::sleep_for(milliseconds(1200));
  EXPECT_EQ(hook_.requests().size(), sent);
  // The service outlives the scheduler it started, and its stop has to cope with none being
  // installed.
  EXPECT_EQ(errorOf([&] { service->stop(steady_clock::now() + seconds(1)); }), "");
}

}  // namespace
}  // namespace veridy::server
