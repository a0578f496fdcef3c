#include "server/notify.h"

#include <semaphore>
#include <thread>

#include "base/error.h"
#include "base/log.h"
#include "base/strings.h"
#include "server/lookups.h"
#include "server/messages.h"
#include "scheduler/delivery_queue.h"
#include "server/pages/overview.h"

namespace veridy::server {

namespace {

// The limit of one whole run; the administrator's browser waits for it.
constexpr auto kRunLimit = std::chrono::seconds(120);
// Recipients in delivery at once: bounds the outgoing connections of one run.
constexpr std::ptrdiff_t kParallelDeliveries = 4;

// One recipient of a run: filled by its worker, read after all workers finished.
struct SendOutcome {
  std::string userID;  // empty: no delivery was started
  std::vector<notifier::Result> results;
};

// The tallies of a run, by display name of the channel.
struct Tally {
  std::map<std::string, std::int64_t> successes;
  std::map<std::string, std::int64_t> failures;
  std::int64_t notified = 0;
};

// Starts each delivery on a thread of its own once one of the run's slots is free, and waits
// for all of them when it goes out of scope.
class Deliveries {
 public:
  ~Deliveries() {
    for (std::thread& t : threads_) t.join();
  }
  template <typename Fn>
  void start(Fn fn) {
    slots_.acquire();
    threads_.emplace_back([this, fn = std::move(fn)]() mutable {
      try {
        fn();
      } catch (const std::exception& e) {
        // The recipient counts as not sent to; the run and the other deliveries go on.
        log::Error("notification delivery aborted", {{"error", e}});
      }
      slots_.release();
    });
  }

 private:
  std::counting_semaphore<kParallelDeliveries> slots_{kParallelDeliveries};
  std::vector<std::thread> threads_;
};

}  // namespace

std::string formatChannelCounts(const std::map<std::string, std::int64_t>& counts) {
  if (counts.empty()) return "none";
  std::string out;
  for (const auto& [name, n] : counts) {
    if (!out.empty()) out += ", ";
    out += name + " (" + std::to_string(n) + ")";
  }
  return out;
}

std::string userLabel(const db::User& user) {
  if (const std::string_view name = base::TrimSpace(user.Name); !name.empty()) return std::string(name);
  if (user.Email) {
    if (const std::string_view email = base::TrimSpace(*user.Email); !email.empty()) return std::string(email);
  }
  return user.ID;
}

namespace {

// How often due reminders are looked for: plans count in days, so a minute is on time.
constexpr auto kReminderTick = std::chrono::minutes(1);

class ReminderService final : public app::Service {
 public:
  explicit ReminderService(std::shared_ptr<scheduler::Reminders> reminders) : reminders_(std::move(reminders)) {}
  std::string_view name() const override { return "reminders"; }
  void start() override { reminders_->start(kReminderTick); }
  void stop(std::chrono::steady_clock::time_point deadline) override {
    if (!reminders_->stop(deadline)) throw base::Error("reminders still running at the shutdown deadline");
  }

 private:
  std::shared_ptr<scheduler::Reminders> reminders_;
};

}  // namespace

std::shared_ptr<app::Service> NotifyArea::reminderService() {
  if (!reminders_) {
    reminders_ = std::make_shared<scheduler::Reminders>(
        services_.database(), [&services = services_] { return services.notify(); },
        [this](const store::ReminderCandidate& c, const notifier::Dispatcher& dispatcher)
            -> std::optional<notifier::Message> {
          std::string token;
          try {
            token = tokens_.Generate(c.Document.ID, c.User.ID);
          } catch (const std::exception& e) {
            log::Error("magic link generation failed",
                       {{"user", userLabel(c.User)}, {"document", c.Document.ID}, {"error", e}});
            return std::nullopt;
          }
          return reminderMessage(c.Document.FriendlyName, links_.documentLink(c.Document, token),
                                 links_.publicLink(c.Document), dispatcher.HasEmail(), c.DueAt, base::Now());
        },
        [&services = services_] { services.queue().wake(); },
        [this](const store::JoinNotice& n, const notifier::Dispatcher& dispatcher)
            -> std::optional<notifier::Message> {
          std::string token;
          try {
            token = tokens_.Generate(n.Document.ID, n.User.ID);
          } catch (const std::exception& e) {
            log::Error("magic link generation failed",
                       {{"user", userLabel(n.User)}, {"document", n.Document.ID}, {"error", e}});
            return std::nullopt;
          }
          return notifierMessage(n.Document.FriendlyName, links_.documentLink(n.Document, token),
                                 links_.publicLink(n.Document), dispatcher.HasEmail());
        });
  }
  return std::make_shared<ReminderService>(reminders_);
}

void NotifyArea::registerRoutes(http::RouteGroup& admin) {
  admin.Post("/documents/:id/notify", [this](http::Context& c) { handleAdminDocumentNotify(c); });
}

void NotifyArea::handleAdminDocumentNotify(http::Context& ctx) {
  const db::Document doc = findDocumentByParam(ctx, stores_.documents);
  const std::string statusPath = "/admin/documents/" + doc.ID + "/status";
  const std::shared_ptr<const notifier::Dispatcher> dispatcher = services_.notify();
  if (!dispatcher) return renderer_.redirectFlash(ctx, statusPath, kFlashError, "No notification channels configured");
  const std::vector<db::User> recipients = stores_.assignments.activeRecipients(doc.ID);
  if (recipients.empty()) return renderer_.redirectFlash(ctx, statusPath, kFlashError, "No users assigned");

  const bool pendingOnly = ctx.request().FormValue("scope") == "pending";
  std::unordered_set<std::string> acknowledged;
  if (pendingOnly) acknowledged = stores_.acknowledgments.acknowledgedUserIDs(doc.ID);
  const std::string host = requestHost(ctx);
  const std::string publicLink = links_.publicLink(doc, host);

  std::vector<const db::User*> targets;
  std::int64_t skipped = 0;
  for (const db::User& u : recipients) {
    if (pendingOnly && acknowledged.contains(u.ID)) {
      ++skipped;
    } else {
      targets.push_back(&u);
    }
  }

  // Tokens, links and messages first, in target order; then every message enters the outbox in
  // one transaction, held by this request for its first attempt.
  std::vector<std::vector<store::OutboxEntry>> entries(targets.size());
  std::int64_t tokenFailures = 0;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const db::User& user = *targets[i];
    std::string token;
    try {
      token = tokens_.Generate(doc.ID, user.ID);
    } catch (const std::exception& e) {
      log::Error("magic link generation failed", {{"user", userLabel(user)}, {"document", doc.ID}, {"error", e}});
      ++tokenFailures;
      continue;
    }
    const notifier::Message message =
        notifierMessage(doc.FriendlyName, links_.documentLink(doc, token, host), publicLink, dispatcher->HasEmail());
    entries[i] = scheduler::outboxEntries(*dispatcher, store::kKindNotification, doc.ID, user, message,
                                          [](std::string_view) { return true; });
  }
  stores_.outbox.enqueueAll(entries, store::kOutboxSending);

  notifier::Context runContext;
  runContext.deadline = std::chrono::steady_clock::now() + kRunLimit;
  std::vector<SendOutcome> outcomes(targets.size());
  {
    Deliveries deliveries;
    for (std::size_t i = 0; i < targets.size(); ++i) {
      if (entries[i].empty()) continue;
      deliveries.start([this, &outcome = outcomes[i], &rows = entries[i], &user = *targets[i], dispatcher,
                        runContext] {
        for (const store::OutboxEntry& entry : rows) {
          auto result = scheduler::deliverEntry(stores_.outbox, *dispatcher, entry, runContext,
                                                services_.queue().retryPolicy());
          if (result) outcome.results.push_back(std::move(*result));
        }
        outcome.userID = user.ID;
      });
    }
  }

  Tally tally;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const SendOutcome& outcome = outcomes[i];
    if (outcome.userID.empty()) continue;
    const db::User& user = *targets[i];
    if (outcome.results.empty()) {
      ++tally.failures[pages::prettyChannelName("no_channel")];
      log::Warn("no delivery channel for user", {{"user", userLabel(user)}, {"document", doc.ID}});
    }
    bool reached = false;
    for (const notifier::Result& r : outcome.results) {
      const std::string name = pages::prettyChannelName(r.Channel);
      if (!r.IsSuccess()) {
        ++tally.failures[name];
        log::Warn("notification failed",
                  {{"user", userLabel(user)}, {"channel", name}, {"document", doc.ID}, {"error", *r.Error}});
        continue;
      }
      ++tally.successes[name];
      reached = true;
    }
    if (reached) ++tally.notified;
  }
  // Retries fall to the queue's workers, whenever they are due.
  services_.queue().wake();
  if (tokenFailures > 0) tally.failures[pages::prettyChannelName("token")] += tokenFailures;
  const std::string success = formatChannelCounts(tally.successes);
  const std::string failure = formatChannelCounts(tally.failures);

  if (pendingOnly && targets.empty() && skipped > 0) {
    renderer_.setFlash(ctx, kFlashSuccess,
                       "No pending recipients to notify (" + std::to_string(skipped) + " already acknowledged)");
  } else if (tally.notified == 0) {
    renderer_.setFlash(ctx, kFlashSuccess, "No notifications were sent");
  } else {
    renderer_.setFlash(ctx, kFlashSuccess,
                       "Notifications delivered to " + std::to_string(tally.notified) + " recipient(s) via " + success);
  }
  if (!tally.failures.empty()) renderer_.setFlash(ctx, kFlashError, "Notification issues via " + failure);
  log::Info("notify completed",
            {{"document", doc.ID}, {"sent", tally.notified}, {"success", success}, {"failure", failure}});
  ctx.response().Redirect(statusPath);
}

}  // namespace veridy::server
