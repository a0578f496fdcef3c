#include "scheduler/scheduler.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>

#include "base/due_date.h"
#include "base/error.h"
#include "base/log.h"
#include "scheduler/delivery_queue.h"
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

constexpr std::array<std::string_view, 7> kWeekdays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct UTCParts {
  year_month_day date;
  hh_mm_ss<seconds> time;
  unsigned weekday;
};

UTCParts utcParts(base::Time t) {
  const auto secs = floor<seconds>(t);
  const auto day = floor<days>(secs);
  return {year_month_day{day}, hh_mm_ss<seconds>{secs - day}, weekday{day}.c_encoding()};
}

std::string digits(long value, int width) {
  std::string text = std::to_string(value);
  if (static_cast<int>(text.size()) < width)
    text.insert(0, static_cast<std::size_t>(width) - text.size(), '0');
  return text;
}

std::string monthName(const year_month_day& d) {
  return std::string(kMonths[static_cast<unsigned>(d.month()) - 1]);
}

// "Tue, 14 May 2024 09:00:00 UTC"
std::string formatRFC1123(base::Time t) {
  const UTCParts p = utcParts(t);
  return std::string(kWeekdays[p.weekday]) + ", " + digits(static_cast<unsigned>(p.date.day()), 2) +
         " " + monthName(p.date) + " " + digits(static_cast<int>(p.date.year()), 4) + " " +
         digits(p.time.hours().count(), 2) + ":" + digits(p.time.minutes().count(), 2) + ":" +
         digits(p.time.seconds().count(), 2) + " UTC";
}

// "14 May 24 10:03 UTC"
std::string formatRFC822(base::Time t) {
  const UTCParts p = utcParts(t);
  const int year = static_cast<int>(p.date.year());
  return digits(static_cast<unsigned>(p.date.day()), 2) + " " + monthName(p.date) + " " +
         digits(((year % 100) + 100) % 100, 2) + " " + digits(p.time.hours().count(), 2) + ":" +
         digits(p.time.minutes().count(), 2) + " UTC";
}

// "2024-05-14T09:00:00Z": UTC, whole seconds.
std::string formatRFC3339(base::Time t) {
  const UTCParts p = utcParts(t);
  return digits(static_cast<int>(p.date.year()), 4) + "-" +
         digits(static_cast<unsigned>(p.date.month()), 2) + "-" +
         digits(static_cast<unsigned>(p.date.day()), 2) + "T" + digits(p.time.hours().count(), 2) +
         ":" + digits(p.time.minutes().count(), 2) + ":" + digits(p.time.seconds().count(), 2) +
         "Z";
}

// An RFC 3339 time ("2024-05-14T09:00:00Z", "2024-05-14T11:00:00.5+02:00"); none for anything
// else, impossible dates included.
std::optional<base::Time> parseRFC3339(std::string_view s) {
  const auto number = [&s](std::size_t pos, std::size_t len, int& out) {
    if (pos + len > s.size()) return false;
    const char* first = s.data() + pos;
    const auto [end, ec] = std::from_chars(first, first + len, out);
    return ec == std::errc() && end == first + len &&
           std::all_of(first, first + len, [](char c) { return c >= '0' && c <= '9'; });
  };
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (!number(0, 4, y) || s.size() < 20 || s[4] != '-' || !number(5, 2, mo) || s[7] != '-' ||
      !number(8, 2, d) || s[10] != 'T' || !number(11, 2, h) || s[13] != ':' || !number(14, 2, mi) ||
      s[16] != ':' || !number(17, 2, sec)) {
    return std::nullopt;
  }
  const year_month_day date{year{y}, month{static_cast<unsigned>(mo)},
                            day{static_cast<unsigned>(d)}};
  if (!date.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  std::size_t pos = 19;
  nanoseconds fraction{0};
  if (s[pos] == '.') {
    std::size_t end = pos + 1;
    long long scale = 100000000;
    while (end < s.size() && s[end] >= '0' && s[end] <= '9') {
      if (end - pos > 9) return std::nullopt;
      fraction += nanoseconds((s[end] - '0') * scale);
      scale /= 10;
      ++end;
    }
    if (end == pos + 1) return std::nullopt;
    pos = end;
  }
  seconds offset{0};
  if (pos < s.size() && s[pos] == 'Z' && pos + 1 == s.size()) {
    // UTC
  } else if (pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') && s[pos + 3] == ':') {
    int oh = 0, om = 0;
    if (!number(pos + 1, 2, oh) || !number(pos + 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    offset = hours(oh) + minutes(om);
    if (s[pos] == '-') offset = -offset;
  } else {
    return std::nullopt;
  }
  return base::Time{sys_days{date}.time_since_epoch() + hours(h) + minutes(mi) + seconds(sec) -
                    offset + fraction};
}

// Database work of a report is bound to its context: once the context is done, no further
// statement starts.
void checkContext(const notifier::Context& ctx, std::string_view step) {
  if (ctx.cancelled && ctx.cancelled->load()) throw base::Error(base::Wrap(step, "cancelled"));
  if (ctx.done()) throw base::Error(base::Wrap(step, "deadline exceeded"));
}

}  // namespace

// What a report needs, shared by the scheduler and the workers of its firings.
struct Scheduler::Core {
  std::shared_ptr<const config::Config> cfg;
  std::shared_ptr<db::Database> db;
  std::shared_ptr<const notifier::Dispatcher> dispatcher;

  std::mutex runsMu;
  std::condition_variable idle;
  std::vector<std::shared_ptr<std::atomic<bool>>> runs;  // the cancel flags of reports in flight
  bool cancelAll = false;

  void runDailyReport(const notifier::Context& ctx);
  void finish(const std::shared_ptr<std::atomic<bool>>& run);
};

void Scheduler::Core::runDailyReport(const notifier::Context& ctx) {
  if (!dispatcher) return;
  if (!db) throw base::Error("no database");
  store::Settings settings(*db);
  store::Reports reports(*db);
  store::Admins admins(*db);

  base::Time windowStart = base::Now() - hours(24);
  checkContext(ctx, "load report watermark");
  try {
    if (const auto stored = settings.get(kWatermarkKey)) {
      if (const auto watermark = parseRFC3339(*stored)) windowStart = *watermark;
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
  const std::vector<store::OverdueAssignment> overdue = store::Deadlines(*db).overdue(reportTime, kMaxPendingLines);

  const std::string text =
      buildReport(windowStart, acks, pending, overdue, store::Outbox(*db).counts().Failed);
  const notifier::Message message{std::string(kSubject), text, "", text};

  // Each copy of the report enters the outbox before its first attempt, so a copy that fails
  // for a passing reason is delivered later by the delivery queue.
  store::Outbox outbox(*db);
  std::vector<notifier::Result> results;
  const auto send = [&](std::vector<store::OutboxEntry> entries) {
    outbox.enqueueAll(entries, store::kOutboxSending);
    for (const store::OutboxEntry& entry : entries) {
      if (auto result = deliverEntry(outbox, *dispatcher, entry, ctx, RetryPolicy{}))
        results.push_back(std::move(*result));
    }
  };
  // No name, no address, no handle: the chat posts mention nobody.
  send(outboxEntries(*dispatcher, store::kKindReport, "", db::User{}, message,
                     [](std::string_view c) { return c != notifier::kChannelEmail; }));
  checkContext(ctx, "load admins");
  std::vector<store::OutboxEntry> mail;
  for (const db::Admin& admin : admins.listByEmail()) {
    if (admin.Email.empty()) continue;
    db::User recipient;
    recipient.Name = admin.Email;
    recipient.Email = admin.Email;
    for (auto& e : outboxEntries(*dispatcher, store::kKindReport, "", recipient, message,
                                 [](std::string_view c) { return c == notifier::kChannelEmail; })) {
      mail.push_back(std::move(e));
    }
  }
  send(std::move(mail));

  if (std::none_of(results.begin(), results.end(),
                   [](const notifier::Result& r) { return r.IsSuccess(); })) {
    throw base::Error("daily report could not be delivered on any channel; window start " +
                      formatRFC3339(windowStart) + " retained");
  }
  // Not bound to the context: the report went out, and a watermark left behind would only
  // send the same window again.
  try {
    settings.put(kWatermarkKey, formatRFC3339(reportTime));
  } catch (const std::exception&) {
    base::RethrowWrapped("persist report watermark");
  }
  log::Info("daily report sent",
            {{"new_acknowledgments", acks.size()}, {"pending", pending.Total}});
}

void Scheduler::Core::finish(const std::shared_ptr<std::atomic<bool>>& run) {
  std::lock_guard lock(runsMu);
  std::erase(runs, run);
  if (runs.empty()) idle.notify_all();
}

std::shared_ptr<Scheduler> Scheduler::New(std::shared_ptr<const config::Config> cfg,
                                          std::shared_ptr<db::Database> database,
                                          std::shared_ptr<const notifier::Dispatcher> dispatcher) {
  if (!cfg) throw base::Error("config is nil");
  if (cfg->DailyReportEnabled) parseSchedule(cfg->DailyReportTime);
  auto core = std::make_shared<Core>();
  core->cfg = std::move(cfg);
  core->db = std::move(database);
  core->dispatcher = std::move(dispatcher);
  return std::shared_ptr<Scheduler>(new Scheduler(std::move(core)));
}

Scheduler::Scheduler(std::shared_ptr<Core> core) : core_(std::move(core)) {}

Scheduler::~Scheduler() {
  Stop();
}

void Scheduler::Start() {
  std::lock_guard lock(lifecycleMu_);
  if (started_ || stopped_) return;
  std::optional<CronSchedule> job;
  if (core_->cfg->DailyReportEnabled && core_->db) {
    const std::string expression = parseSchedule(core_->cfg->DailyReportTime);
    try {
      job = CronSchedule::Parse(expression);
    } catch (const CronError&) {
      base::RethrowWrapped("add daily report job");
    }
  }
  // A timer without a job would never do anything: no thread for it.
  if (job) timer_ = std::thread([this, job = std::move(*job)] { timerLoop(job); });
  started_ = true;
}

void Scheduler::Stop() {
  std::lock_guard lock(lifecycleMu_);
  stopped_ = true;
  {
    std::lock_guard timerLock(timerMu_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Quick: the timer thread only waits and hands firings to workers.
  if (timer_.joinable()) timer_.join();
}

void Scheduler::timerLoop(const CronSchedule& job) {
  auto from = system_clock::now();
  std::unique_lock lock(timerMu_);
  while (!stopping_) {
    ::tzset();  // a change of the host's time zone applies from the next evaluation
    const auto now = system_clock::now();
    const auto next = job.next(from);
    if (!next) return;
    if (*next > now) {
      wake_.wait_for(lock, std::min<system_clock::duration>(*next - now, kRecheck),
                     [this] { return stopping_; });
      continue;
    }
    // Firings missed while the clock jumped or the machine slept collapse into this one.
    from = now;
    // Registered before its worker exists, so a waitIdle right after the firing sees it.
    auto run = std::make_shared<std::atomic<bool>>(false);
    {
      std::lock_guard runsLock(core_->runsMu);
      run->store(core_->cancelAll);
      core_->runs.push_back(run);
    }
    try {
      std::thread([core = core_, run] {
        notifier::Context ctx;
        ctx.deadline = steady_clock::now() + kReportLimit;
        ctx.cancelled = run;
        try {
          core->runDailyReport(ctx);
        } catch (const std::exception& e) {
          log::Error("daily report failed", {{"error", e}});
        }
        core->finish(run);
      }).detach();
    } catch (const std::exception& e) {
      core_->finish(run);
      log::Error("daily report failed", {{"error", e}});
    }
  }
}

void Scheduler::runDailyReport(const notifier::Context& ctx) {
  core_->runDailyReport(ctx);
}

void Scheduler::cancelRunning() {
  std::lock_guard lock(core_->runsMu);
  core_->cancelAll = true;
  for (const auto& run : core_->runs) run->store(true);
}

bool Scheduler::waitIdle(steady_clock::time_point deadline) {
  std::unique_lock lock(core_->runsMu);
  return core_->idle.wait_until(lock, deadline, [this] { return core_->runs.empty(); });
}

std::string buildReport(base::Time windowStart, const std::vector<store::NewAcknowledgment>& acks,
                        const store::PendingAssignments& pending,
                        const std::vector<store::OverdueAssignment>& overdue,
                        std::int64_t failedMessages) {
  std::string out =
      "Veridy Daily Report\n\nReporting window start: " + formatRFC1123(windowStart) + "\n\n";
  if (acks.empty()) {
    out += "No new acknowledgments.\n";
  } else {
    out += "New acknowledgments:\n";
    for (const auto& ack : acks) {
      out += " - " + ack.DocumentName + " by " + ack.UserName + " at " + formatRFC822(ack.AckTime) +
             "\n";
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
