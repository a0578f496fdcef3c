/*
 * Formats each record as one line of key=value pairs and hands it to the logger's sink. Attributes
 * come from the call itself and then from the scopes open on the calling thread, which form a
 * linked list from the innermost outwards. The process-wide default logger sits in an atomic slot.
 */
#include "base/log.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "base/quote.h"
#include "base/timefmt.h"

namespace veridy::log {

namespace {

bool needsQuoting(std::string_view s) {
  // An empty value is written as a pair of quotes, so that it is visible.
  if (s.empty()) return true;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b == ' ' || b == '=' || b == '"' || b < 0x20 || b == 0x7F) return true;
      ++i;
      continue;
    }
    const auto r = base::DecodeRune(s, i);
    // Invalid UTF-8 and unprintable characters are quoted, while printable text beyond ASCII stays
    // as it is.
    if (!r.valid || !base::IsPrintable(r.rune)) return true;
    i += r.size;
  }
  return false;
}

std::string_view levelName(Level level) {
  switch (level) {
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  return "INFO";
}

thread_local const ScopedAttr* innermostScope = nullptr;

std::atomic<std::shared_ptr<Logger>>& defaultSlot() {
  // Created on first use, so logging works even while other static objects are being initialised.
  static std::atomic<std::shared_ptr<Logger>> slot{std::make_shared<Logger>(StderrSink())};
  return slot;
}

}  // namespace

std::string FormatValue(std::string_view value) {
  return needsQuoting(value) ? base::Quote(value) : std::string(value);
}

std::string FormatRecord(std::string_view time, Level level, std::string_view msg,
                         std::initializer_list<Attr> attrs) {
  std::string line;
  line.reserve(64 + msg.size());
  line += "time=";
  line += time;
  line += " level=";
  line += levelName(level);
  line += " msg=";
  line += FormatValue(msg);
  for (const Attr& a : attrs) {
    line += ' ';
    line += FormatValue(a.key);
    line += '=';
    line += FormatValue(a.value);
  }
  return line;
}

ScopedAttr::ScopedAttr(std::string_view key, std::string_view value)
    : attr_(key, value), outer_(innermostScope) {
  innermostScope = this;
}

ScopedAttr::~ScopedAttr() {
  // Scopes must end in the reverse order of their creation and on the same thread, or the list
  // would point to a scope that is gone.
  innermostScope = outer_;
}

Logger::Logger(Sink sink) : sink_(std::move(sink)) {}

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  std::string line = FormatRecord(base::FormatLocalRFC3339Millis(base::Now()), level, msg, attrs);
  for (const ScopedAttr* s = innermostScope; s != nullptr; s = s->outer_) {
    const Attr& a = s->attr_;
    bool own = false;
    for (const Attr& given : attrs) own = own || given.key == a.key;
    // An attribute given in the call wins over a scope's attribute with the same key.
    if (own) continue;
    line += ' ';
    line += FormatValue(a.key);
    line += '=';
    line += FormatValue(a.value);
  }
  // The line is complete by now; the lock only keeps calls to the sink one at a time.
  std::lock_guard lock(mu_);
  sink_(line);
}

Sink StderrSink() {
  return [](std::string_view line) {
    std::string out(line);
    out += '\n';
    // One write per record keeps lines whole when several threads log at once.
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::write(STDERR_FILENO, out.data() + done, out.size() - done);
      // A write may take only part of the line, and the loop sends the remainder; when one fails,
      // the rest of the record is dropped.
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  };
}

void SetDefault(std::shared_ptr<Logger> logger) { defaultSlot().store(std::move(logger)); }

// The caller shares ownership, so a logger obtained here outlives its replacement through
// SetDefault.
std::shared_ptr<Logger> Default() { return defaultSlot().load(); }

}  // namespace veridy::log
