#include "scheduler/scheduler.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>

#include "base/due_date.h"
#include "base/error.h"
#include "base/log.h"
#include "store/admins.h"
#include "store/outbox.h"
#include "store/settings.h"

namespace veridy::scheduler {

namespace {

using namespace std::chrono;

constexpr auto kReportLimit = seconds(300);
// The timer looks at the wall clock at least this often, so a clock set forward or back (or a
// machine waking from sleep) is noticed without waiting out a stale interval.
constexpr auto kRecheck = seconds(60);
constexpr std::string_view kSubject = "Veridy Daily Report";
// Who holds the report's messages for their first attempt when no outbox queue is at hand.
constexpr std::string_view kReportClaimant = "daily report";

// Database work of a report is bound to its context: once the context is done, no further
// statement starts.
void checkContext(const notifier::Context& ctx, std::string_view step) {
  if (ctx.cancelled && ctx.cancelled->load()) throw base::Error(base::Wrap(step, "cancelled"));
  if (ctx.done()) throw base::Error(base::Wrap(step, "deadline exceeded"));
}

}  // namespace

Scheduler::Scheduler(std::shared_ptr<const config::Config> cfg,
                     std::shared_ptr<db::Database> database,
                     std::shared_ptr<const notifier::Dispatcher> dispatcher,
                     delivery::OutboxQueue* queue)
    : cfg_(std::move(cfg)),
      db_(std::move(database)),
      dispatcher_(std::move(dispatcher)),
      queue_(queue) {}

std::shared_ptr<Scheduler> Scheduler::New(std::shared_ptr<const config::Config> cfg,
                                          std::shared_ptr<db::Database> database,
                                          std::shared_ptr<const notifier::Dispatcher> dispatcher,
                                          delivery::OutboxQueue* queue) {
  if (!cfg) throw base::Error("config is nil");
  if (cfg->DailyReportEnabled) parseSchedule(cfg->DailyReportTime);
  return std::shared_ptr<Scheduler>(
      new Scheduler(std::move(cfg), std::move(database), std::move(dispatcher), queue));
}

void Scheduler::Start() {
  std::lock_guard lock(mu_);
  if (started_ || stopped_) return;
  if (cfg_->DailyReportEnabled && db_) {
    const std::string expression = parseSchedule(cfg_->DailyReportTime);
    try {
      job_ = CronSchedule::Parse(expression);
    } catch (const CronError&) {
      base::RethrowWrapped("add daily report job");
    }
  }
  started_ = true;
}

void Scheduler::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
}

std::optional<system_clock::time_point> Scheduler::nextFiring(
    system_clock::time_point after) const {
  std::lock_guard lock(mu_);
  if (!started_ || stopped_ || !job_) return std::nullopt;
  return job_->next(after);
}

void Scheduler::runDailyReport(const notifier::Context& ctx) {
  if (!dispatcher_) return;
  if (!db_) throw base::Error("no database");
  store::Settings settings(*db_);
  store::Reports reports(*db_);
  store::Admins admins(*db_);

  base::Time windowStart = base::Now() - hours(24);
  checkContext(ctx, "load report watermark");
  try {
    if (const auto stored = settings.get(kWatermarkKey)) {
      if (const auto watermark = base::ParseRFC3339(*stored)) windowStart = *watermark;
    }
  } catch (const std::exception&) {
    base::RethrowWrapped("load report watermark");
  }
  // Noted before the queries, and the next window includes its start: an acknowledgment
  // recorded while this report is prepared is reported again next time, never lost.
  const base::Time reportTime = base::Now();

  checkContext(ctx, "load new acknowledgments");
  const std::vector<store::NewAcknowledgment> acks = reports.newAcknowledgments(windowStart);
  checkContext(ctx, "load pending acknowledgments");
  const store::PendingAssignments pending = reports.pendingAssignments(kMaxPendingLines);
  checkContext(ctx, "load overdue acknowledgments");
  const std::vector<store::OverdueAssignment> overdue =
      store::Deadlines(*db_).overdue(reportTime, kMaxPendingLines);

  const std::string text =
      buildReport(windowStart, acks, pending, overdue, store::Outbox(*db_).counts().Failed);
  const notifier::Message message{std::string(kSubject), text, "", text};

  // Each copy of the report enters the outbox before its first attempt, so a copy that fails
  // for a passing reason is delivered later by the delivery queue.
  store::Outbox outbox(*db_);
  std::vector<notifier::Result> results;
  const auto send = [&](std::vector<store::OutboxEntry> entries) {
    outbox.enqueueAll(entries, queue_ ? std::string_view(queue_->claimant()) : kReportClaimant);
    for (const store::OutboxEntry& entry : entries) {
      auto result = queue_ ? delivery::outcomeOf(queue_->attempt(*dispatcher_, entry, ctx))
                           : delivery::deliverEntry(outbox, *dispatcher_, entry, ctx,
                                                    delivery::RetryPolicy{});
      if (result) results.push_back(std::move(*result));
    }
  };
  // No name, no address, no handle: the chat posts mention nobody.
  send(delivery::outboxEntries(*dispatcher_, store::kKindReport, "", db::User{}, message,
                               [](std::string_view c) { return c != notifier::kChannelEmail; }));
  checkContext(ctx, "load admins");
  std::vector<store::OutboxEntry> mail;
  for (const db::Admin& admin : admins.listByEmail()) {
    if (admin.Email.empty()) continue;
    db::User recipient;
    recipient.Name = admin.Email;
    recipient.Email = admin.Email;
    for (auto& e :
         delivery::outboxEntries(*dispatcher_, store::kKindReport, "", recipient, message,
                                 [](std::string_view c) { return c == notifier::kChannelEmail; })) {
      mail.push_back(std::move(e));
    }
  }
  send(std::move(mail));

  if (std::none_of(results.begin(), results.end(),
                   [](const notifier::Result& r) { return r.IsSuccess(); })) {
    throw base::Error("daily report could not be delivered on any channel; window start " +
                      base::FormatISO8601UTC(windowStart) + " retained");
  }
  // Not bound to the context: the report went out, and a watermark left behind would only
  // send the same window again.
  try {
    settings.put(kWatermarkKey, base::FormatISO8601UTC(reportTime));
  } catch (const std::exception&) {
    base::RethrowWrapped("persist report watermark");
  }
  log::Info("daily report sent",
            {{"new_acknowledgments", acks.size()}, {"pending", pending.Total}});
}

ReportTimer::ReportTimer(Source current)
    : current_(std::move(current)),
      worker_("daily report", [this](const app::Stopping& s) { return round(s); }) {}

void ReportTimer::start() {
  if (const auto installed = current_()) {
    try {
      installed->Start();
    } catch (const std::exception& e) {
      log::Error("scheduler start failed", {{"error", e}});
    }
  }
  worker_.start();
}

app::Worker::Clock::time_point ReportTimer::round(const app::Stopping&) {
  const std::shared_ptr<Scheduler> installed = current_();
  if (installed != last_) {
    // A scheduler counts its firings from the moment the timer first sees it.
    last_ = installed;
    from_ = system_clock::now();
  }
  if (!installed) return app::Worker::kIdle;
  ::tzset();  // a change of the host's time zone applies from the next evaluation
  const auto now = system_clock::now();
  const auto next = installed->nextFiring(from_);
  if (!next) return app::Worker::kIdle;
  if (*next > now) {
    const auto wait = std::min<system_clock::duration>(*next - now, kRecheck);
    return app::Worker::Clock::now() + duration_cast<app::Worker::Clock::duration>(wait);
  }
  // Firings missed while the clock jumped or the machine slept collapse into this one.
  from_ = now;
  worker_.spawn([installed](const app::Stopping& stopping) {
    notifier::Context ctx;
    ctx.deadline = steady_clock::now() + kReportLimit;
    ctx.cancelled = stopping.cancelled();
    try {
      installed->runDailyReport(ctx);
    } catch (const std::exception& e) {
      log::Error("daily report failed", {{"error", e}});
    }
  });
  return app::Worker::Clock::now();
}

std::string buildReport(base::Time windowStart, const std::vector<store::NewAcknowledgment>& acks,
                        const store::PendingAssignments& pending,
                        const std::vector<store::OverdueAssignment>& overdue,
                        std::int64_t failedMessages) {
  std::string out =
      "Veridy Daily Report\n\nReporting window start: " + base::FormatRFC1123(windowStart) + "\n\n";
  if (acks.empty()) {
    out += "No new acknowledgments.\n";
  } else {
    out += "New acknowledgments:\n";
    for (const auto& ack : acks) {
      out += " - " + ack.DocumentName + " by " + ack.UserName + " at " +
             base::FormatRFC822(ack.AckTime) + "\n";
    }
  }
  out += "\nPending acknowledgments:\n";
  const auto listed = std::min<std::size_t>(pending.Rows.size(), kMaxPendingLines);
  const std::int64_t total =
      std::max<std::int64_t>(pending.Total, static_cast<std::int64_t>(pending.Rows.size()));
  if (total == 0) out += " - None!\n";
  for (std::size_t i = 0; i < listed; ++i) {
    out += " - " + pending.Rows[i].UserName + " (for " + pending.Rows[i].DocumentName + ")\n";
  }
  if (total > static_cast<std::int64_t>(listed)) {
    out +=
        " - and " + std::to_string(total - static_cast<std::int64_t>(listed)) + " more pending\n";
  }
  if (!overdue.empty()) {
    out += "\nOverdue acknowledgments:\n";
    for (const auto& o : overdue) {
      out += " - " + o.UserName + " (for " + o.DocumentName + ", due " + base::FormatDueDate(o.DueAt) + ")\n";
    }
  }
  if (failedMessages > 0) {
    out += "\nUndelivered messages: " + std::to_string(failedMessages) +
           " failed for good; see Settings → Outbox.\n";
  }
  return out;
}

}  // namespace veridy::scheduler
