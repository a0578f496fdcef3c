/*
 * Runs a repeated round on one or more threads, and one-off tasks on threads of their own, until
 * told to stop. Each round returns the time of the next one, and a wake cuts the wait short.
 * Rounds and tasks run without the mutex held, and both count towards live, which stop() waits to
 * see reach zero. Stopping is final: afterwards start() does nothing and spawn() throws.
 */
#include "app/worker.h"

#include <pthread.h>

#include "base/error.h"
#include "base/log.h"

namespace veridy::app {

namespace {

constexpr auto kDestructorGrace = std::chrono::seconds(5);

// Linux keeps 15 bytes of a thread's name.
void nameThread(std::string name) {
  for (char& c : name) {
    if (c == ' ') c = '-';
  }
  // The cut also drops the thread number from a long name: "notification dispatcher-2" becomes
  // "notification-di".
  if (name.size() > 15) name.resize(15);
  ::pthread_setname_np(::pthread_self(), name.c_str());
}

}  // namespace

struct Worker::State {
  std::mutex mu;
  std::condition_variable changed;  // a wake, a stop, a thread that ended
  // A count and not a flag, so each round thread can compare it with the value it last saw without
  // taking the wake from the others.
  std::uint64_t wakes = 0;
  bool started = false;
  bool stopped = false;
  int live = 0;  // round threads and tasks still running
  std::shared_ptr<std::atomic<bool>> requested = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);

  struct TaskThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<TaskThread> tasks;

  Stopping stopping() const { return Stopping(requested, cancelled); }

  void finished() {
    std::lock_guard lock(mu);
    --live;
    changed.notify_all();
  }
};

Worker::Worker(std::string name, Round round, Options options)
    : name_(std::move(name)),
      round_(std::move(round)),
      options_(options),
      state_(std::make_shared<State>()) {}

Worker::~Worker() {
  try {
    stop(Clock::now() + kDestructorGrace);
  } catch (const std::exception& e) {
    log::Error("background work did not stop in time", {{"worker", name_}, {"error", e}});
  }
}

void Worker::start() {
  std::lock_guard lock(state_->mu);
  if (state_->started || state_->stopped) return;
  state_->started = true;
  if (!round_) return;
  for (int i = 0; i < options_.threads; ++i) {
    // Counted before the thread exists. One that fails to start must be taken off again, or the
    // wait for zero in stop() would not end.
    ++state_->live;
    try {
      threads_.emplace_back([this, i] { loop(i); });
    } catch (...) {
      --state_->live;
      throw;
    }
  }
}

void Worker::loop(int index) {
  nameThread(options_.threads > 1 ? name_ + "-" + std::to_string(index + 1) : name_);
  const Stopping stopping = state_->stopping();
  std::unique_lock lock(state_->mu);
  while (!state_->stopped) {
    // Noted before the lock is released, so a wake during the round is not lost: if seen is 4 and
    // a wake makes the count 5, the wait below returns at once. Several wakes during one round
    // lead to a single further round.
    const std::uint64_t seen = state_->wakes;
    lock.unlock();
    Clock::time_point next = kIdle;
    try {
      next = round_(stopping);
    } catch (const std::exception& e) {
      log::Error("background work failed", {{"worker", name_}, {"error", e}});
      next = Clock::now() + options_.afterError;
    }
    lock.lock();
    const auto woken = [&] { return state_->stopped || state_->wakes != seen; };
    if (next == kIdle) {
      state_->changed.wait(lock, woken);
    } else {
      state_->changed.wait_until(lock, next, woken);
    }
  }
  --state_->live;
  state_->changed.notify_all();
}

void Worker::wake() {
  std::lock_guard lock(state_->mu);
  ++state_->wakes;
  state_->changed.notify_all();
}

void Worker::spawn(Task task) {
  std::lock_guard lock(state_->mu);
  if (state_->stopped) throw base::Error(name_ + " is stopping");
  // Threads of tasks that ended are joined here, so a long-running process does not collect them.
  for (auto it = state_->tasks.begin(); it != state_->tasks.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = state_->tasks.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  ++state_->live;
  try {
    // The thread holds its own reference to the state and a copy of the name, and does not use the
    // Worker itself.
    std::thread thread([state = state_, name = name_, task = std::move(task), done] {
      nameThread(name);
      try {
        task(state->stopping());
      } catch (const std::exception& e) {
        log::Error("background work failed", {{"worker", name}, {"error", e}});
      }
      state->finished();
      // Last: spawn joins a done thread while it holds the lock that finished() takes.
      done->store(true);
    });
    state_->tasks.push_back({std::move(thread), std::move(done)});
  } catch (...) {
    --state_->live;
    throw;
  }
}

void Worker::stop(Clock::time_point deadline) {
  std::list<State::TaskThread> tasks;
  bool overran = false;
  {
    std::unique_lock lock(state_->mu);
    state_->stopped = true;
    state_->requested->store(true);
    state_->changed.notify_all();
    if (!state_->changed.wait_until(lock, deadline, [&] { return state_->live == 0; })) {
      overran = true;
      state_->cancelled->store(true);
      // This wait has no limit, so rounds and tasks must return once cancelled is set.
      state_->changed.wait(lock, [&] { return state_->live == 0; });
    }
    // Leaves the shared list empty, so a second stop(), such as the destructor's after an explicit
    // one, has no thread to join again.
    tasks.swap(state_->tasks);
  }
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  for (State::TaskThread& t : tasks) t.thread.join();
  // Thrown last, after the threads have been joined, so none outlives a stop that reports an
  // overrun.
  if (overran)
    throw base::Error(name_ + " was still working at the stop deadline and was cancelled");
}

}  // namespace veridy::app
