/*
 * Keeps the daily-report scheduler in step with the configuration. A rebuild renews the delivery
 * channels, builds a scheduler on the resulting dispatcher, swaps it in under the exclusive lock
 * and wakes the timer, which fetches the current scheduler under a shared lock.
 */
#include "server/notify_services.h"

#include <mutex>

#include "base/error.h"
#include "base/log.h"

namespace veridy::server {

NotifyServices::NotifyServices(ConfigSource config, std::shared_ptr<db::Database> database,
                               delivery::Delivery& delivery)
    : config_(std::move(config)), db_(std::move(database)), delivery_(delivery) {
  // The timer gets a callback, not a scheduler, so it follows each replacement. The callback uses
  // this, hence the stop in the destructor.
  timer_ = std::make_shared<scheduler::ReportTimer>([this] { return reportScheduler(); });
}

NotifyServices::~NotifyServices() {
  try {
    timer_->stop(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  } catch (const std::exception& e) {
    log::Error("background service did not stop cleanly", {{"service", "daily report"}, {"error", e}});
  }
}

std::shared_ptr<scheduler::Scheduler> NotifyServices::reportScheduler() const {
  std::shared_lock lock(mu_);
  return scheduler_;
}

void NotifyServices::rebuildNotifyServices(bool start) {
  const auto cfg = config_();
  const std::shared_ptr<const notifier::Dispatcher> dispatcher = delivery_.rebuildChannels();

  std::shared_ptr<scheduler::Scheduler> reports;
  if (dispatcher && cfg->DailyReportEnabled) {
    try {
      reports = scheduler::Scheduler::New(cfg, db_, dispatcher, &delivery_.queue());
    } catch (const scheduler::ScheduleError& e) {
      // Here reports stays null, so the old scheduler is still removed below while the new
      // channels remain.
      log::Error("daily report disabled: invalid schedule",
                 {{"schedule", cfg->DailyReportTime}, {"error", e}});
    }
  }

  {
    std::unique_lock lock(mu_);
    // A report of the old scheduler that is running is not waited for: it finishes on the
    // timer's task, with the dispatcher it began with.
    if (scheduler_) scheduler_->Stop();
    scheduler_ = reports;
    if (start && reports) {
      try {
        reports->Start();
      } catch (const std::exception&) {
        // The rethrow skips the final wake, yet the scheduler has already been replaced.
        timer_->wake();
        base::RethrowWrapped("start scheduler");
      }
    }
  }
  timer_->wake();
}

}  // namespace veridy::server
