#pragma once
// The one way the process works in the background. A Worker is a named loop on threads of its
// own: each thread runs a round of work, then sleeps until the round's answer says the next one
// is due or until someone wakes it; an idle worker costs nothing. A worker may also run tasks,
// each on a thread of its own (a report firing, the first attempts of a notification run),
// which live and stop with it.
//
// Stopping: stop() asks every round and task to finish what it holds and start nothing new;
// at the deadline it cancels whatever still runs (through the flag the work was handed) and
// waits for it all the same. Every thread is always joined: nothing is left running, nothing
// is abandoned.
//
// Names: a worker's name is lower-case words ("outbox", "daily report"); its threads are named
// after it, with a number when there are several ("outbox-3"), so that a thread list reads
// like the log.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/services.h"

namespace veridy::app {

// What a round or a task watches while it works.
class Stopping {
 public:
  explicit Stopping(std::shared_ptr<const std::atomic<bool>> requested,
                    std::shared_ptr<const std::atomic<bool>> cancelled)
      : requested_(std::move(requested)), cancelled_(std::move(cancelled)) {}

  // The worker is stopping: finish what is in hand, start nothing new.
  bool requested() const { return requested_->load(); }
  // The stop deadline passed: abandon what is in flight. Shared with the work it bounds.
  const std::shared_ptr<const std::atomic<bool>>& cancelled() const { return cancelled_; }

 private:
  std::shared_ptr<const std::atomic<bool>> requested_;
  std::shared_ptr<const std::atomic<bool>> cancelled_;
};

class Worker final : public Service {
 public:
  using Clock = std::chrono::steady_clock;
  // A round's answer when nothing will fall due by itself: sleep until woken.
  static constexpr Clock::time_point kIdle = Clock::time_point::max();

  // One round of work; returns when the next round is due (kIdle: only when woken).
  using Round = std::function<Clock::time_point(const Stopping&)>;
  using Task = std::function<void(const Stopping&)>;

  struct Options {
    int threads = 1;
    // The pause after a round that threw, so a persistent fault is not retried in a tight loop.
    std::chrono::milliseconds afterError = std::chrono::seconds(5);
  };

  // A worker without a round only runs tasks.
  Worker(std::string name, Round round, Options options);
  Worker(std::string name, Round round) : Worker(std::move(name), std::move(round), Options{}) {}
  // Stops (with a short grace) and joins whatever still runs.
  ~Worker() override;
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  std::string_view name() const override { return name_; }
  // Starts the round threads, each with a round at once. Starting twice does nothing; a
  // stopped worker does not start again.
  void start() override;
  // See the header comment. Throws when the work did not end by the deadline (it was then
  // cancelled and waited for).
  void stop(Clock::time_point deadline) override;

  // Every sleeping round thread runs a round now; a round in progress runs another after it.
  void wake();

  // Runs `task` on a thread of its own under this worker's stop. Throws once the worker is
  // stopping. A task may run before start().
  void spawn(Task task);

 private:
  struct State;
  void loop(int index);

  std::string name_;
  Round round_;
  Options options_;
  std::shared_ptr<State> state_;
  std::vector<std::thread> threads_;
};

}  // namespace veridy::app
