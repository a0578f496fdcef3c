#pragma once
// The daily report: a cron timer that, at each firing, tells the administrators which
// acknowledgments were recorded since the previous report and which assignments are still
// waiting, on every chat channel and by e-mail to each administrator. The stored watermark
// "last_daily_report" advances only after at least one delivery succeeded, so a report that
// reached nobody is covered again, with a growing window, by the next one.
//
// Threads: the report timer (ReportTimer) fires the installed scheduler; every firing runs its
// report as a task of its own. Stop ends the firings and never waits for a report.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/worker.h"
#include "base/timefmt.h"
#include "config/config.h"
#include "db/database.h"
#include "delivery/outbox_queue.h"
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
  // report is enabled, the ScheduleError of an invalid `daily_report_time`. With a queue, the
  // report's copies that fail for a passing reason are left to it.
  static std::shared_ptr<Scheduler> New(std::shared_ptr<const config::Config> cfg,
                                        std::shared_ptr<db::Database> database,
                                        std::shared_ptr<const notifier::Dispatcher> dispatcher,
                                        delivery::OutboxQueue* queue = nullptr);
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Registers the report job (when the report is enabled and there is a database): from now
  // on the report timer fires it. Throws the ScheduleError unchanged, or "add daily report
  // job: cause" for an expression the timer refuses. Starting a started or stopped scheduler
  // does nothing.
  void Start();

  // Ends the firings for good; a report in flight runs on.
  void Stop();

  // The first firing after `after`; none unless started and not stopped, or when the job
  // never fires.
  std::optional<std::chrono::system_clock::time_point> nextFiring(
      std::chrono::system_clock::time_point after) const;

  // One report now, bounded by `ctx`. Throws with the failure's wrapped text.
  void runDailyReport(const notifier::Context& ctx);

 private:
  Scheduler(std::shared_ptr<const config::Config> cfg, std::shared_ptr<db::Database> database,
            std::shared_ptr<const notifier::Dispatcher> dispatcher, delivery::OutboxQueue* queue);

  std::shared_ptr<const config::Config> cfg_;
  std::shared_ptr<db::Database> db_;
  std::shared_ptr<const notifier::Dispatcher> dispatcher_;
  delivery::OutboxQueue* queue_;

  mutable std::mutex mu_;
  bool started_ = false;
  bool stopped_ = false;
  std::optional<CronSchedule> job_;
};

// The timer of the daily report, the background service "daily report": it asks the installed
// scheduler for its next firing, sleeps until then (looking at the wall clock at least once a
// minute, so a clock set forward or back is noticed), and runs each firing's report as a task
// of its own with a 300-second limit. Firings are not serialised. A scheduler replaced by a
// settings change fires no more, while its report in flight runs on; the service's stop waits
// for the reports until the deadline and cancels what still runs then.
class ReportTimer final : public app::Service {
 public:
  using Source = std::function<std::shared_ptr<Scheduler>()>;
  explicit ReportTimer(Source current);

  std::string_view name() const override { return "daily report"; }
  // Starts the installed scheduler (a failure is logged as "scheduler start failed"; serving
  // goes on) and the timer.
  void start() override;
  void stop(std::chrono::steady_clock::time_point deadline) override { worker_.stop(deadline); }
  // Another scheduler was installed or started.
  void wake() { worker_.wake(); }

 private:
  app::Worker::Clock::time_point round(const app::Stopping& stopping);

  Source current_;
  // Touched by the timer's thread only.
  std::shared_ptr<Scheduler> last_;
  std::chrono::system_clock::time_point from_{};
  app::Worker worker_;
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
