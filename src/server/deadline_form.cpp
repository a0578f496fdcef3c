/*
 * Turns the deadline fields of a posted form into a due date and a reminder plan, or into an error
 * message for the page. The typed text is kept beside the parsed values, so a refused form can be
 * shown again as it was entered. dueDateField does the date part alone, for callers that have just
 * that field.
 */
#include "server/deadline_form.h"

#include <charconv>

#include "base/due_date.h"
#include "base/strings.h"

namespace veridy::server {

namespace {

// A whole number within [min, max]; an empty field takes `fallback`.
std::optional<std::int64_t> wholeNumber(const std::string& text, std::int64_t fallback,
                                        std::int64_t min, std::int64_t max) {
  if (text.empty()) return fallback;
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars stops at the first character it can't use, so the end check refuses "7 days" and
  // "3.5", which would otherwise pass as 7 and 3. With a range of 1 to 365, "366" parses but is
  // refused by the bounds.
  if (ec != std::errc() || end != text.data() + text.size() || n < min || n > max)
    return std::nullopt;
  return n;
}

}  // namespace

DeadlineInput deadlineFromForm(const http::Form& form, base::Time now) {
  DeadlineInput in;
  const auto field = [&form](std::string_view name) {
    return std::string(base::TrimSpace(form.Value(name)));
  };
  in.Fields.DueDate = field("due_date");
  in.Fields.RemindersOn = form.Value("reminders") == "on";
  in.Fields.EveryDays = field("reminder_every_days");
  in.Fields.MaxReminders = field("reminder_max");
  in.Fields.LeadDays = field("reminder_lead_days");

  if (!in.Fields.DueDate.empty()) {
    in.Deadline.DueAt = base::ParseDueDate(in.Fields.DueDate);
    if (!in.Deadline.DueAt) {
      in.Error = "Due date must be a date such as 2025-03-31";
      return in;
    }
    // A past date is only flagged, not refused: Error stays empty and parsing goes on.
    in.PastDue = *in.Deadline.DueAt < now;
  }
  store::ReminderPlan& plan = in.Deadline.Plan;
  plan.Enabled = in.Fields.RemindersOn;
  const auto every =
      wholeNumber(in.Fields.EveryDays, store::ReminderPlan::kDefaultEveryDays, 1, 365);
  const auto max = wholeNumber(in.Fields.MaxReminders, store::ReminderPlan::kDefaultMax, 1, 50);
  const auto lead = wholeNumber(in.Fields.LeadDays, store::ReminderPlan::kDefaultLeadDays, 0, 365);
  // Checked even while reminders are off: the values are stored for when they are turned on.
  if (!every) {
    in.Error = "Reminder interval must be a whole number of days from 1 to 365";
  } else if (!max) {
    in.Error = "Maximum number of reminders must be a whole number from 1 to 50";
  } else if (!lead) {
    in.Error = "Reminders must start from 0 to 365 days before the due date";
  } else {
    // The three numbers are stored together or not at all; one bad field leaves all of them at the
    // plan's initial values.
    plan.EveryDays = *every;
    plan.Max = *max;
    plan.LeadDays = *lead;
  }
  return in;
}

std::optional<base::Time> dueDateField(std::string_view text, bool& error) {
  const std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.empty()) return std::nullopt;
  auto due = base::ParseDueDate(trimmed);
  // Both an empty and an unreadable date return nullopt; only error tells them apart. It is never
  // reset here, so the caller must start it at false.
  if (!due) error = true;
  return due;
}

}  // namespace veridy::server
