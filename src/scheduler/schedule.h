#pragma once
// The daily report's schedule text: "HH:MM", or a cron expression of five or six fields. Only
// the shape is checked here; the fields of an expression are checked when the timer takes it.

#include <stdexcept>
#include <string>
#include <string_view>

namespace veridy::scheduler {

class ScheduleError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The six-field expression (seconds first) for `text`; empty means every day at 09:00.
// Throws ScheduleError with the text an administrator sees.
std::string parseSchedule(std::string_view text);

}  // namespace veridy::scheduler
