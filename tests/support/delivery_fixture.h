#pragma once
// What the tests of the background work share: a migrated database with the stores over it, the
// records the log writes meanwhile, and time texts written the way the C library writes them.

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/timefmt.h"
#include "support/store_fixture.h"

namespace veridy::testing {

// The log's lines while it lives; report workers may still write after it is gone.
class LogCapture {
 public:
  LogCapture() : lines_(std::make_shared<Lines>()) {
    log::SetDefault(std::make_shared<log::Logger>([lines = lines_](std::string_view line) {
      std::lock_guard lock(lines->mu);
      lines->all.emplace_back(line);
    }));
  }
  ~LogCapture() { log::SetDefault(std::make_shared<log::Logger>(log::StderrSink())); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines holding every one of the fragments.
  std::vector<std::string> with(const std::vector<std::string>& fragments) const {
    std::lock_guard lock(lines_->mu);
    std::vector<std::string> out;
    for (const auto& line : lines_->all) {
      bool all = true;
      for (const auto& f : fragments) all = all && line.find(f) != std::string::npos;
      if (all) out.push_back(line);
    }
    return out;
  }

 private:
  struct Lines {
    std::mutex mu;
    std::vector<std::string> all;
  };
  std::shared_ptr<Lines> lines_;
};

class DatabaseTest : public StoreTest {
 protected:
  void createAdmin(const std::string& email) {
    db::Admin admin;
    admin.Email = email;
    admin.PasswordHash = "$2b$10$notarealhashnotarealhashnotarealhashnotarealhashnotar";
    ASSERT_TRUE(stores_.admins.create(admin)) << email;
  }
};

// A UTC time in strftime's words, e.g. "%d %b %y %H:%M UTC".
inline std::string strftimeUTC(base::Time t, const char* format) {
  const time_t secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  struct tm parts {};
  ::gmtime_r(&secs, &parts);
  char text[64];
  ::strftime(text, sizeof text, format, &parts);
  return text;
}

// A UTC text read with strptime's words; the zero time when it does not match.
inline base::Time strptimeUTC(const std::string& text, const char* format) {
  struct tm parts {};
  const char* end = ::strptime(text.c_str(), format, &parts);
  if (end == nullptr || *end != '\0') return {};
  return base::Time{std::chrono::seconds{::timegm(&parts)}};
}

}  // namespace veridy::testing
