#pragma once
// The daily report: a cron timer that, at each firing, tells the administrators which
// acknowledgments were recorded since the previous report and which assignments are still
// waiting, on every chat channel and by e-mail to each administrator. The stored watermark
// "last_daily_report" advances only after at least one delivery succeeded, so a report that
// reached nobody is covered again, with a growing window, by the next one.
//
// Threads: the timer is one thread owned by the scheduler; every firing runs its report on a
// worker of its own (firings are not serialised) with a 300-second limit. Stop ends the timer
// and never waits for a report; at process shutdown cancelRunning and waitIdle bound the
// reports still in flight by the shutdown deadline.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/timefmt.h"
#include "config/config.h"
#include "db/database.h"
#include "notifier/notifier.h"
#include "scheduler/cron.h"
#include "scheduler/schedule.h"
#include "store/deadlines.h"
#include "store/report.h"

namespace veridy::scheduler {

// Past this many pending lines the list ends with one summary line, so chat services that
// limit the size of a post still take the report.
inline constexpr std::int64_t kMaxPendingLines = 250;

inline constexpr std::string_view kWatermarkKey = "last_daily_report";

class Scheduler {
 public:
  // A stopped scheduler. Throws "config is nil" without a configuration and, when the daily
  // report is enabled, the ScheduleError of an invalid `daily_report_time`.
  static std::shared_ptr<Scheduler> New(std::shared_ptr<const config::Config> cfg,
                                        std::shared_ptr<db::Database> database,
                                        std::shared_ptr<const notifier::Dispatcher> dispatcher);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Registers the report job (when the report is enabled and there is a database) and starts
  // the timer. Throws the ScheduleError unchanged, or "add daily report job: cause" for an
  // expression the timer refuses. Starting a started or stopped scheduler does nothing.
  void Start();

  // Ends the timer for good; a report in flight runs on.
  void Stop();

  // One report now, bounded by `ctx`. Throws with the failure's wrapped text.
  void runDailyReport(const notifier::Context& ctx);

  // Shutdown only: cancels the reports in flight, then waits for them until `deadline`; false
  // when some still run.
  void cancelRunning();
  bool waitIdle(std::chrono::steady_clock::time_point deadline);

 private:
  struct Core;

  explicit Scheduler(std::shared_ptr<Core> core);
  void timerLoop(const CronSchedule& job);

  std::shared_ptr<Core> core_;  // shared with the report workers, which may outlive this object

  std::mutex lifecycleMu_;  // serialises Start and Stop
  bool started_ = false;
  bool stopped_ = false;
  std::thread timer_;

  std::mutex timerMu_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by timerMu_
};

// The report text: header, window start, new acknowledgments in their order, pending
// assignments in their order (at most kMaxPendingLines of them), then, when there are any, the
// overdue ones with their due dates, and a last line when outbox messages failed for good;
// lines end in a line feed.
std::string buildReport(base::Time windowStart, const std::vector<store::NewAcknowledgment>& acks,
                        const store::PendingAssignments& pending,
                        const std::vector<store::OverdueAssignment>& overdue = {},
                        std::int64_t failedMessages = 0);

}  // namespace veridy::scheduler
