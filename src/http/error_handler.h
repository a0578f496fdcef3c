#pragma once
// The error handler the service installs: the one place where an error becomes a response.

#include <exception>

#include "http/context.h"

namespace veridy::http {

// 500 "Internal Server Error" unless the error is an HttpError; an HttpError below 500 keeps
// its message, one of 500 and above does not. Errors of 500 and above are logged as
// "request failed" with status, method, path, request_id and error. The body becomes the
// message as plain text; header fields already set stay.
void DefaultErrorHandler(Context& ctx, std::exception_ptr error);

}  // namespace veridy::http
