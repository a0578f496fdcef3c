#pragma once
// Reading the due date and reminder plan of a document form: refused with a clear message
// when a value makes no sense, and a due date already past noted so the administrator is
// warned (it is allowed: everyone pending is overdue at once).

#include <string>

#include "base/timefmt.h"
#include "http/form.h"
#include "server/pages/deadline.h"
#include "store/deadlines.h"

namespace veridy::server {

inline constexpr std::string_view kPastDueWarning =
    "The due date has already passed: every pending recipient is now overdue";

struct DeadlineInput {
  pages::DeadlineFields Fields;      // as typed
  store::DocumentDeadline Deadline;  // valid only without Error
  std::string Error;                 // empty when the values are accepted
  bool PastDue = false;
};

DeadlineInput deadlineFromForm(const http::Form& form, base::Time now);

// One recipient's own due date from the assign page: empty clears it; none with `error` set
// for anything that is not a date.
std::optional<base::Time> dueDateField(std::string_view text, bool& error);

}  // namespace veridy::server
