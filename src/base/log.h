#pragma once
// The structured text log: one line per record on standard error,
//   time=<local RFC 3339 with milliseconds> level=INFO msg=<message> key=value ...
// Values with blanks, quotes, '=' or control characters are written double-quoted with escapes.
// Only INFO and above exist: nothing below is ever written.

#include <concepts>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace veridy::log {

enum class Level { kInfo, kWarn, kError };

struct Attr {
  std::string key;
  std::string value;

  Attr(std::string_view k, std::string_view v) : key(k), value(v) {}
  Attr(std::string_view k, const char* v) : key(k), value(v) {}
  Attr(std::string_view k, const std::string& v) : key(k), value(v) {}
  Attr(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Attr(std::string_view k, T v) : key(k), value(std::to_string(v)) {}
  Attr(std::string_view k, const std::exception& e) : key(k), value(e.what()) {}
};

// Writes whole lines; the default writes to standard error.
using Sink = std::function<void(std::string_view line)>;

class Logger {
 public:
  explicit Logger(Sink sink);

  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {});
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(Level::kInfo, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(Level::kWarn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(Level::kError, msg, attrs);
  }

 private:
  std::mutex mu_;
  Sink sink_;
};

// An attribute added to every record logged on this thread while the scope lives, after the
// record's own (a record that has the key itself keeps its value). A request's thread carries
// the request id this way, so that what the handlers log can be found beside the request's
// access-log line. Scopes nest; they must end in the reverse order of their start.
class ScopedAttr {
 public:
  ScopedAttr(std::string_view key, std::string_view value);
  ~ScopedAttr();
  ScopedAttr(const ScopedAttr&) = delete;
  ScopedAttr& operator=(const ScopedAttr&) = delete;

 private:
  friend class Logger;
  Attr attr_;
  const ScopedAttr* outer_;
};

// Formats one record without its trailing newline. Exposed for tests.
std::string FormatRecord(std::string_view time, Level level, std::string_view msg,
                         std::initializer_list<Attr> attrs);

// A value as it appears after '=': bare when safe, else quoted with escapes.
std::string FormatValue(std::string_view value);

// The process-wide default logger. The entry installs it before anything is logged;
// until then records go to standard error all the same.
void SetDefault(std::shared_ptr<Logger> logger);
std::shared_ptr<Logger> Default();

Sink StderrSink();

inline void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Default()->Log(Level::kInfo, msg, attrs);
}
inline void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Default()->Log(Level::kWarn, msg, attrs);
}
inline void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Default()->Log(Level::kError, msg, attrs);
}

}  // namespace veridy::log
