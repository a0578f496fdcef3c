#pragma once
// The error handler the service installs: the one place where an error becomes a response.

#include <exception>
#include <string>

#include "http/context.h"

namespace veridy::http {

// What an answer to an error says: 500 "Internal Server Error" unless the error is an HttpError;
// an HttpError below 500 keeps its message, one of 500 and above does not. Errors of 500 and
// above are logged as "request failed" with status, method, path, request_id and error.
struct ErrorAnswer {
  int status = 500;
  std::string message;
};
ErrorAnswer DescribeError(Context& ctx, std::exception_ptr error);

// The answer above as plain text; header fields already set stay.
void DefaultErrorHandler(Context& ctx, std::exception_ptr error);

}  // namespace veridy::http
