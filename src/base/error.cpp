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
    throw WrappedError(context, current, "unknown error");
  }
}

}  // namespace veridy::base
