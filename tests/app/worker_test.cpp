// The one worker model: rounds run when woken or when due and never otherwise, tasks live with
// the worker, and a stop always ends with every thread joined, cancelling what outlives the
// deadline.

#include "app/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/error.h"

namespace veridy::app {
namespace {

using namespace std::chrono;

template <typename Fn>
bool eventually(Fn done, milliseconds limit = seconds(5)) {
  const auto until = steady_clock::now() + limit;
  while (!done()) {
    if (steady_clock::now() > until) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

std::string errorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(WorkerTest, ARoundRunsAtStartThenOnlyWhenWokenOrDue) {
  std::atomic<int> rounds = 0;
  std::atomic<Worker::Clock::time_point> next = Worker::kIdle;
  Worker worker("test", [&](const Stopping&) {
    ++rounds;
    return next.load();
  });
  worker.start();
  ASSERT_TRUE(eventually([&] { return rounds == 1; }));
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(rounds, 1) << "an idle worker ran a round nobody asked for";

  worker.wake();
  ASSERT_TRUE(eventually([&] { return rounds == 2; }));
  // A round that names its next time runs again then, without a wake.
  next = Worker::Clock::now() + milliseconds(50);
  worker.wake();
  ASSERT_TRUE(eventually([&] { return rounds >= 4; }));
  worker.stop(steady_clock::now() + seconds(5));
  const int atStop = rounds;
  worker.wake();
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(rounds, atStop) << "a stopped worker ran";
}

TEST(WorkerTest, ARoundThatThrowsIsRetriedAfterAPause) {
  std::atomic<int> rounds = 0;
  Worker worker(
      "test",
      [&](const Stopping&) -> Worker::Clock::time_point {
        if (++rounds == 1) throw base::Error("database is locked");
        return Worker::kIdle;
      },
      Worker::Options{.threads = 1, .afterError = milliseconds(20)});
  worker.start();
  EXPECT_TRUE(eventually([&] { return rounds == 2; }));
  worker.stop(steady_clock::now() + seconds(5));
}

// Work that ends when asked stops cleanly; work that holds on past the deadline is cancelled,
// waited for, and the stop says so. Either way nothing is left running.
TEST(WorkerTest, AStopAsksThenCancelsAtTheDeadlineAndAlwaysJoins) {
  struct Case {
    const char* what;
    bool honoursRequest;
    bool overruns;
  };
  for (const Case c :
       {Case{"ends when asked", true, false}, Case{"ends only when cancelled", false, true}}) {
    SCOPED_TRACE(c.what);
    std::atomic<bool> inRound = false, inTask = false, taskEnded = false, roundEnded = false;
    const auto hold = [&](const Stopping& s, std::atomic<bool>& started) {
      started = true;
      while (!(c.honoursRequest ? s.requested() : s.cancelled()->load()))
        std::this_thread::sleep_for(milliseconds(2));
    };
    Worker worker("holder", [&](const Stopping& s) {
      hold(s, inRound);
      roundEnded = true;
      return Worker::kIdle;
    });
    worker.spawn([&](const Stopping& s) {
      hold(s, inTask);
      taskEnded = true;
    });
    worker.start();
    ASSERT_TRUE(eventually([&] { return inRound && inTask; }));
    const auto started = steady_clock::now();
    EXPECT_EQ(errorOf([&] { worker.stop(steady_clock::now() + milliseconds(200)); }),
              c.overruns ? "holder was still working at the stop deadline and was cancelled" : "");
    EXPECT_TRUE(roundEnded && taskEnded) << "stop returned before the work ended";
    EXPECT_LT(steady_clock::now() - started, seconds(2));
    EXPECT_EQ(errorOf([&] { worker.spawn([](const Stopping&) {}); }), "holder is stopping");
  }
}

// Each spawn joins the threads of tasks that ended; a task that has just ended must never be
// waited for while it still needs the worker's lock.
TEST(WorkerTest, ManyShortTasksComeAndGoWhileMoreAreSpawned) {
  std::atomic<int> ran = 0;
  Worker worker("short tasks", nullptr);
  for (int i = 0; i < 500; ++i) worker.spawn([&](const Stopping&) { ++ran; });
  worker.stop(steady_clock::now() + seconds(5));
  EXPECT_EQ(ran, 500);
}

// A worker destroyed while its task still runs cancels and joins it: the process never ends in
// std::terminate over a thread left behind.
TEST(WorkerTest, DestroyingAWorkerJoinsItsTasks) {
  std::atomic<bool> ended = false;
  {
    Worker worker("short-lived", nullptr);
    worker.spawn([&](const Stopping& s) {
      while (!s.cancelled()->load() && !s.requested()) std::this_thread::sleep_for(milliseconds(2));
      ended = true;
    });
  }
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace veridy::app
