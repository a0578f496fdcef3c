#pragma once
// The notification services of the running server: the dispatcher over the configured channels
// and the daily-report scheduler, built from the current configuration at start and rebuilt
// whenever the settings change. A run reads the dispatcher once and keeps using it while a
// rebuild installs a new one.

#include <memory>
#include <shared_mutex>

#include "app/services.h"
#include "config/config.h"
#include "db/database.h"
#include "notifier/notifier.h"
#include "scheduler/delivery_queue.h"
#include "scheduler/scheduler.h"
#include "server/config_source.h"

namespace veridy::server {

// The e-mail channel the configuration asks for: SMTP when the provider is "smtp", otherwise
// the mail API when it is fully configured, else SMTP when that is; null when neither is.
std::shared_ptr<notifier::Notifier> buildEmailNotifier(const config::Config& cfg);

// What a rebuild installs; defined with NotifyServices.
struct InstalledServices;

class NotifyServices {
 public:
  NotifyServices(ConfigSource config, std::shared_ptr<db::Database> database,
                 scheduler::QueueOptions queue = {});
  // Ends the installed scheduler's timer.
  ~NotifyServices();
  NotifyServices(const NotifyServices&) = delete;
  NotifyServices& operator=(const NotifyServices&) = delete;

  // The current dispatcher; null when no channel is configured.
  std::shared_ptr<const notifier::Dispatcher> notify() const;

  // The current scheduler; null when the daily report is off, has no channel or has an
  // invalid schedule.
  std::shared_ptr<scheduler::Scheduler> reportScheduler() const;

  // Builds the channels (and, when the daily report is on, its scheduler) from the current
  // configuration and installs them in place of the old ones. With `start`, the new scheduler
  // is started at once; when that fails it stays installed, unstarted, and the failure is
  // thrown as "start scheduler: cause".
  void rebuildNotifyServices(bool start = false);

  // The background service "report scheduler" for the application's owner of background
  // work: its start starts the installed scheduler (a failure is logged, serving goes on); its
  // stop ends the timers and cancels the reports in flight, waiting for them until the
  // shutdown deadline. It stays valid after this object is gone.
  std::shared_ptr<app::Service> schedulerService() const;

  // Handed to every dispatcher built from now on.
  void setDeliveryObserver(notifier::DeliveryObserver observer) { deliveryObserver_ = std::move(observer); }
  // The outbox's workers, always over the current dispatcher; and the background service
  // "delivery queue" that starts and stops them with the server.
  scheduler::DeliveryQueue& queue() const { return *queue_; }
  const std::shared_ptr<db::Database>& database() const { return db_; }
  std::shared_ptr<app::Service> deliveryService() const;

 private:
  ConfigSource config_;
  notifier::DeliveryObserver deliveryObserver_;
  std::shared_ptr<db::Database> db_;
  std::shared_ptr<InstalledServices> installed_;
  std::shared_ptr<scheduler::DeliveryQueue> queue_;
};

}  // namespace veridy::server
