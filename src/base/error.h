#pragma once
// The one error strategy of the service: exceptions whose text is the wrapped chain
// "context: cause". Callers that must tell errors apart catch their distinct types
// (or walk the chain with IsCausedBy), never compare texts.

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace veridy::base {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An error that adds context to a cause and keeps the cause reachable.
class WrappedError : public Error {
 public:
  WrappedError(std::string_view context, std::exception_ptr cause, std::string_view causeText);
  const std::exception_ptr& cause() const noexcept { return cause_; }

 private:
  std::exception_ptr cause_;
};

// Throws WrappedError("context: <text of the exception being handled>").
// Must be called from inside a catch block.
[[noreturn]] void RethrowWrapped(std::string_view context);

// Builds the wrapped text without throwing.
std::string Wrap(std::string_view context, std::string_view cause);

// True when `e` or any cause in its chain is of type E.
template <typename E>
bool IsCausedBy(const std::exception& e) {
  if (dynamic_cast<const E*>(&e) != nullptr) return true;
  const auto* wrapped = dynamic_cast<const WrappedError*>(&e);
  if (wrapped == nullptr || !wrapped->cause()) return false;
  try {
    std::rethrow_exception(wrapped->cause());
  } catch (const std::exception& inner) {
    return IsCausedBy<E>(inner);
  } catch (...) {
    return false;
  }
}

}  // namespace veridy::base

namespace veridy::base {

// The text of a failed system call on a path, in the form "open config.yaml: permission denied".
std::string PathErrorText(std::string_view op, std::string_view path, int err);

}  // namespace veridy::base
