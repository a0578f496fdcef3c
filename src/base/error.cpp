/*
 * Builds the "context: cause" texts and the exceptions that carry them. RethrowWrapped rethrows
 * the current exception to learn its text, then throws a WrappedError that holds the original, so
 * its type can still be found.
 */
#include "base/error.h"

namespace veridy::base {

std::string Wrap(std::string_view context, std::string_view cause) {
  std::string out(context);
  out += ": ";
  out += cause;
  return out;
}

WrappedError::WrappedError(std::string_view context, std::exception_ptr cause,
                           std::string_view causeText)
    : Error(Wrap(context, causeText)), cause_(std::move(cause)) {}

void RethrowWrapped(std::string_view context) {
  auto current = std::current_exception();
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& e) {
    throw WrappedError(context, current, e.what());
  } catch (...) {
    // Such an exception has no text to quote, but it stays reachable as the cause.
    throw WrappedError(context, current, "unknown error");
  }
}

}  // namespace veridy::base

#include <cstring>

namespace veridy::base {

std::string PathErrorText(std::string_view op, std::string_view path, int err) {
  std::string cause = std::strerror(err);
  // Messages read as one lower-case sentence once wrapped: "read config: open x: permission denied".
  if (!cause.empty() && cause[0] >= 'A' && cause[0] <= 'Z' && (cause.size() < 2 || cause[1] > 'Z')) {
    // Only a capital followed by a character after 'Z' is lowered: "Permission denied" changes,
    // while "I/O error" would stay.
    cause[0] = static_cast<char>(cause[0] - 'A' + 'a');
  }
  std::string out(op);
  out += ' ';
  out += path;
  out += ": ";
  out += cause;
  return out;
}

}  // namespace veridy::base
