/*
 * Turns a stored deadline and reminder plan into the text the form's inputs hold, and hands those
 * fields to the template as JSON.
 */
#include "server/pages/deadline.h"

#include "base/due_date.h"

namespace veridy::server::pages {

DeadlineFields DeadlineFields::From(const store::DocumentDeadline& stored) {
  DeadlineFields f;
  // Without a stored due date DueDate stays empty, so the input is blank.
  if (stored.DueAt) f.DueDate = base::FormatDueDateInput(*stored.DueAt);
  f.RemindersOn = stored.Plan.Enabled;
  f.EveryDays = std::to_string(stored.Plan.EveryDays);
  f.MaxReminders = std::to_string(stored.Plan.Max);
  f.LeadDays = std::to_string(stored.Plan.LeadDays);
  return f;
}

nlohmann::json DeadlineFields::data() const {
  return {{"DueDate", DueDate},
          {"RemindersOn", RemindersOn},
          {"EveryDays", EveryDays},
          {"MaxReminders", MaxReminders},
          {"LeadDays", LeadDays}};
}

}  // namespace veridy::server::pages
