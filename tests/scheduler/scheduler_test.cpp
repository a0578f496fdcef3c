// The scheduler's lifecycle: what New and Start refuse, the timer firing a report, and a
// report in flight that must not hold up a shutdown.

#include "scheduler/scheduler.h"

#include <gtest/gtest.h>

#include <thread>

#include "notifier/http_peer.h"
#include "notifier/webhook.h"
#include "support/delivery_fixture.h"

namespace veridy::scheduler {
namespace {

using namespace std::chrono;
using veridy::testing::DatabaseTest;
using veridy::testing::HttpPeer;
using veridy::testing::HttpReply;
using veridy::testing::HttpRequest;
using veridy::testing::LogCapture;

// Runs Scheduler against a test database and an HttpPeer that plays the webhook, started directly
// or by a ReportTimer whose callback hands it the scheduler. New checks the shape of the schedule
// text, Start what its fields mean; after that a firing posts to the peer until Stop() or the
// timer's stop(). The tests judge the outcome by the requests the peer received, the captured log
// lines and the watermark setting.
class SchedulerTest : public DatabaseTest {
 protected:
  static std::shared_ptr<config::Config> reportAt(const std::string& schedule) {
    auto cfg = std::make_shared<config::Config>();
    cfg->DailyReportEnabled = true;
    cfg->DailyReportTime = schedule;
    return cfg;
  }
  std::shared_ptr<Scheduler> over(std::shared_ptr<config::Config> cfg, const HttpPeer& hook) {
    return Scheduler::New(std::move(cfg), database_,
                          notifier::NewDispatcher({notifier::NewSlackNotifier(hook.url("/hook"))}));
  }
  template <typename Fn>
  static std::string errorOf(Fn&& fn) {
    // An empty result means that nothing was thrown, so a refusal is always compared with its full
    // text.
    try {
      fn();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
  static bool eventually(const std::function<bool()>& condition, milliseconds limit) {
    const auto deadline = steady_clock::now() + limit;
    // The condition is tested before the clock, so it gets at least one try whatever the limit.
    while (!condition()) {
      if (steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return true;
  }
};

TEST_F(SchedulerTest, NewAndStartRefuseWhatCanNeverRun) {
  HttpPeer hook;
  EXPECT_EQ(errorOf([&] { Scheduler::New(nullptr, database_, nullptr); }), "config is nil");
  try {
    Scheduler::New(reportAt("noon"), database_, nullptr);
    ADD_FAILURE() << "accepted";
  } catch (const ScheduleError& e) {
    EXPECT_STREQ(e.what(), "invalid schedule specification: noon");
  }
  // A schedule that is off is not read.
  auto off = reportAt("noon");
  // Switched off before over() passes the config on; left on, the text noon would make New throw.
  off->DailyReportEnabled = false;
  EXPECT_EQ(errorOf([&] { over(off, hook)->Start(); }), "");

  const struct {
    const char* schedule;
    const char* error;
  } cases[] = {
      {"0 0 0 30 2 *", "add daily report job: schedule never fires: 0 0 0 30 2 *"},
      {"61 0 9 * * *", "add daily report job: end of range (61) above maximum (59): 61"},
      {"0 9 * * mon-sunday",
       "add daily report job: failed to parse int from sunday: parsing \"sunday\": invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schedule);
    // Built outside errorOf(), so New has to accept all three texts and only Start may refuse
    // them. The first has six sound fields but names 30 February.
    const auto s = over(reportAt(c.schedule), hook);
    EXPECT_EQ(errorOf([&] { s->Start(); }), c.error);
  }
  EXPECT_TRUE(hook.requests().empty());
}

TEST_F(SchedulerTest, TheTimerSendsTheReportAndAStoppedSchedulerFiresNoMore) {
  HttpPeer hook;
  const auto s = over(reportAt("* * * * * *"), hook);
  ReportTimer timer([s] { return s; });
  LogCapture logs;

  timer.start();  // starts the installed scheduler
  s->Start();
  // The schedule fires every second, so 2500 ms leaves room for two firings.
  ASSERT_TRUE(eventually([&] { return !hook.requests().empty(); }, milliseconds(2500)));
  s->Stop();
  ASSERT_TRUE(
      eventually([&] { return !logs.with({"msg=\"daily report sent\""}).empty(); }, seconds(5)));
  EXPECT_TRUE(stores_.settings.get(kWatermarkKey));

  // Stopped means stopped: no more firings, and no restart.
  std::this_thread::sleep_for(milliseconds(200));
  // Counted after a pause, so that a request already under way at Stop() is included. The 1200 ms
  // that follow span at least one more full second of the schedule.
  const std::size_t sent = hook.requests().size();
  s->Start();
  timer.wake();
  std::this_thread::sleep_for(milliseconds(1200));
  EXPECT_EQ(hook.requests().size(), sent);
  timer.stop(steady_clock::now() + seconds(5));
}

TEST_F(SchedulerTest, AReportInFlightIsCancelledAtTheStopDeadlineAndAwaited) {
  // The webhook takes its time: far longer than the shutdown may.
  HttpPeer hook([](const HttpRequest&) { return HttpReply(200, "ok", {}, seconds(30)); });
  const auto s = over(reportAt("* * * * * *"), hook);
  ReportTimer timer([s] { return s; });
  LogCapture logs;
  timer.start();
  ASSERT_TRUE(eventually([&] { return !hook.requests().empty(); }, milliseconds(2500)));

  const auto started = steady_clock::now();
  EXPECT_EQ(errorOf([&] { timer.stop(steady_clock::now() + milliseconds(300)); }),
            "daily report was still working at the stop deadline and was cancelled");
  // The peer would answer after 30 seconds and the deadline is 300 ms, so this bound shows that
  // the reply was not waited for.
  EXPECT_LT(steady_clock::now() - started, seconds(2));
  // Read without polling: the cancelled report must have logged its failure before stop() throws.
  EXPECT_FALSE(logs.with({"level=ERROR", "msg=\"daily report failed\"", "cancelled"}).empty());
  EXPECT_FALSE(stores_.settings.get(kWatermarkKey));
}

}  // namespace
}  // namespace veridy::scheduler
