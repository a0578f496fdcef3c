#pragma once
// The due date and reminder fields of the document forms, as typed (so a refused form shows
// them again) and as read from a stored plan.

#include <nlohmann/json.hpp>
#include <string>

#include "store/deadlines.h"

namespace veridy::server::pages {

struct DeadlineFields {
  std::string DueDate;  // "2025-03-31" or ""
  bool RemindersOn = false;
  std::string EveryDays = std::to_string(store::ReminderPlan::kDefaultEveryDays);
  std::string MaxReminders = std::to_string(store::ReminderPlan::kDefaultMax);
  std::string LeadDays = std::to_string(store::ReminderPlan::kDefaultLeadDays);

  static DeadlineFields From(const store::DocumentDeadline& stored);

  // DueDate, RemindersOn, EveryDays, MaxReminders, LeadDays.
  nlohmann::json data() const;
};

}  // namespace veridy::server::pages
