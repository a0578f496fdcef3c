#pragma once
// The per-request handle that steps and handlers receive. A step does its part and calls
// Next() to run the rest of the chain; a handler simply does not call it. Errors travel by
// exception, up through the steps, to the error handler.

#include <exception>
#include <functional>
#include <limits>

#include "http/request.h"
#include "http/response.h"

namespace veridy::http {

class Router;
class Context;

using Handler = std::function<void(Context&)>;
// Turns an error into the response; must not throw.
using ErrorHandler = std::function<void(Context&, std::exception_ptr)>;

class Context {
 public:
  Context(Request& request, Response& response, const Router& router)
      : request_(request), response_(response), router_(router) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  Request& request() noexcept { return request_; }
  Response& response() noexcept { return response_; }

  // Runs the next matching step or route handler; past the last one, throws the 404 or 405
  // HttpError.
  void Next();

  // Hands an error to the configured error handler, which writes the response.
  void HandleError(std::exception_ptr error);

 private:
  static constexpr std::size_t kNotStarted = std::numeric_limits<std::size_t>::max();

  Request& request_;
  Response& response_;
  const Router& router_;
  std::size_t layer_ = kNotStarted;
  std::size_t handler_ = 0;
};

}  // namespace veridy::http
