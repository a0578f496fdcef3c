#include "server/notify_services.h"

#include <mutex>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "notifier/email.h"
#include "notifier/relaybox.h"
#include "notifier/webhook.h"

namespace veridy::server {

// Shared with the background service, which the application may still hold after the server
// is gone.
struct InstalledServices {
  mutable std::shared_mutex mu;
  std::shared_ptr<const notifier::Dispatcher> dispatcher;
  std::shared_ptr<scheduler::Scheduler> scheduler;
  // Schedulers replaced by a rebuild whose reports may still run: shutdown waits for them too.
  std::vector<std::shared_ptr<scheduler::Scheduler>> retired;
};

namespace {

class ReportSchedulerService final : public app::Service {
 public:
  explicit ReportSchedulerService(std::shared_ptr<InstalledServices> installed)
      : installed_(std::move(installed)) {}

  std::string_view name() const override { return "report scheduler"; }

  void start() override {
    std::shared_ptr<scheduler::Scheduler> current;
    {
      std::shared_lock lock(installed_->mu);
      current = installed_->scheduler;
    }
    if (!current) return;
    try {
      current->Start();
    } catch (const std::exception& e) {
      log::Error("scheduler start failed", {{"error", e}});
    }
  }

  void stop(std::chrono::steady_clock::time_point deadline) override {
    std::vector<std::shared_ptr<scheduler::Scheduler>> all;
    {
      std::shared_lock lock(installed_->mu);
      all = installed_->retired;
      if (installed_->scheduler) all.push_back(installed_->scheduler);
    }
    // A report cut short keeps its window for the next one; waiting for it would hold up the
    // shutdown for as long as its peers take.
    for (const auto& s : all) {
      s->Stop();
      s->cancelRunning();
    }
    bool idle = true;
    for (const auto& s : all) idle = s->waitIdle(deadline) && idle;
    if (!idle) throw base::Error("daily report still running at the shutdown deadline");
  }

 private:
  std::shared_ptr<InstalledServices> installed_;
};

class DeliveryQueueService final : public app::Service {
 public:
  explicit DeliveryQueueService(std::shared_ptr<scheduler::DeliveryQueue> queue) : queue_(std::move(queue)) {}

  std::string_view name() const override { return "delivery queue"; }
  void start() override { queue_->start(); }
  void stop(std::chrono::steady_clock::time_point deadline) override {
    if (!queue_->stop(deadline)) throw base::Error("deliveries still running at the shutdown deadline");
  }

 private:
  std::shared_ptr<scheduler::DeliveryQueue> queue_;
};

}  // namespace

std::shared_ptr<notifier::Notifier> buildEmailNotifier(const config::Config& cfg) {
  if (cfg.EmailProvider == "smtp") return notifier::NewEmailNotifier(cfg.SMTP);
  if (auto relaybox = notifier::NewRelayboxNotifier(cfg.Relaybox)) return relaybox;
  return notifier::NewEmailNotifier(cfg.SMTP);
}

NotifyServices::NotifyServices(ConfigSource config, std::shared_ptr<db::Database> database,
                               scheduler::QueueOptions queue)
    : config_(std::move(config)),
      db_(std::move(database)),
      installed_(std::make_shared<InstalledServices>()),
      queue_(std::make_shared<scheduler::DeliveryQueue>(
          db_,
          [installed = installed_] {
            std::shared_lock lock(installed->mu);
            return installed->dispatcher;
          },
          queue)) {}

NotifyServices::~NotifyServices() {
  if (const auto current = reportScheduler()) current->Stop();
}

std::shared_ptr<const notifier::Dispatcher> NotifyServices::notify() const {
  std::shared_lock lock(installed_->mu);
  return installed_->dispatcher;
}

std::shared_ptr<scheduler::Scheduler> NotifyServices::reportScheduler() const {
  std::shared_lock lock(installed_->mu);
  return installed_->scheduler;
}

void NotifyServices::rebuildNotifyServices(bool start) {
  const auto cfg = config_();
  // In this order: e-mail, Slack, Rocket.Chat; the dispatcher drops those not configured.
  auto dispatcher = notifier::NewDispatcher(
      {buildEmailNotifier(*cfg), notifier::NewSlackNotifier(cfg->SlackWebhookURL),
       notifier::NewRocketChatNotifier(cfg->RocketChatWebhookURL)},
      deliveryObserver_);
  std::shared_ptr<const notifier::Dispatcher> next;
  if (!dispatcher->notifiers().empty()) next = std::move(dispatcher);

  std::shared_ptr<scheduler::Scheduler> reports;
  if (next && cfg->DailyReportEnabled) {
    try {
      reports = scheduler::Scheduler::New(cfg, db_, next);
    } catch (const scheduler::ScheduleError& e) {
      log::Error("daily report disabled: invalid schedule",
                 {{"schedule", cfg->DailyReportTime}, {"error", e}});
    }
  }

  std::unique_lock lock(installed_->mu);
  if (auto old = std::move(installed_->scheduler)) {
    old->Stop();
    installed_->retired.push_back(std::move(old));
  }
  // Keep only those whose reports still run.
  std::erase_if(installed_->retired,
                [](const auto& s) { return s->waitIdle(std::chrono::steady_clock::now()); });
  installed_->dispatcher = std::move(next);
  installed_->scheduler = reports;
  if (start && reports) {
    try {
      reports->Start();
    } catch (const std::exception&) {
      base::RethrowWrapped("start scheduler");
    }
  }
}

std::shared_ptr<app::Service> NotifyServices::deliveryService() const {
  return std::make_shared<DeliveryQueueService>(queue_);
}

std::shared_ptr<app::Service> NotifyServices::schedulerService() const {
  return std::make_shared<ReportSchedulerService>(installed_);
}

}  // namespace veridy::server
