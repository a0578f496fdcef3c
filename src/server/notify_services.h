#pragma once
// The notification services of the running server: the delivery wing's channels and the
// daily-report scheduler, built from the current configuration at start and rebuilt whenever
// the settings change, with the report's timer.

#include <memory>
#include <shared_mutex>

#include "app/services.h"
#include "config/config.h"
#include "db/database.h"
#include "delivery/delivery.h"
#include "notifier/notifier.h"
#include "scheduler/scheduler.h"
#include "server/config_source.h"

namespace veridy::server {

class NotifyServices {
 public:
  NotifyServices(ConfigSource config, std::shared_ptr<db::Database> database,
                 delivery::Delivery& delivery);
  // Stops the report's timer if the application has not already: its reports use the wing.
  ~NotifyServices();
  NotifyServices(const NotifyServices&) = delete;
  NotifyServices& operator=(const NotifyServices&) = delete;

  // The current dispatcher; null when no channel is configured.
  std::shared_ptr<const notifier::Dispatcher> notify() const {
    return delivery_.channels().current();
  }

  // The current scheduler; null when the daily report is off, has no channel or has an
  // invalid schedule.
  std::shared_ptr<scheduler::Scheduler> reportScheduler() const;

  // Builds the channels (and, when the daily report is on, its scheduler) from the current
  // configuration and installs them in place of the old ones. With `start`, the new scheduler
  // is started at once; when that fails it stays installed, unstarted, and the failure is
  // thrown as "start scheduler: cause".
  void rebuildNotifyServices(bool start = false);

  // The background service "daily report": the timer of whichever scheduler is installed.
  std::shared_ptr<app::Service> reportTimer() const { return timer_; }

  delivery::Delivery& delivery() const { return delivery_; }

 private:
  ConfigSource config_;
  std::shared_ptr<db::Database> db_;
  delivery::Delivery& delivery_;
  mutable std::shared_mutex mu_;
  std::shared_ptr<scheduler::Scheduler> scheduler_;
  std::shared_ptr<scheduler::ReportTimer> timer_;
};

}  // namespace veridy::server
