#pragma once
// Errors the web frame tells apart by type. A handler or step throws HttpError to choose the
// status and the text the client sees; anything else becomes 500 in the error handler.

#include <string>
#include <string_view>

#include "base/error.h"

namespace veridy::http {

class HttpError : public base::Error {
 public:
  HttpError(int status, std::string_view message);
  int status() const noexcept { return status_; }

 private:
  int status_;
};

// A request body that is not what its Content-Type promises (truncated or malformed form or
// multipart data). The frame answers it with 400.
class MalformedBodyError : public HttpError {
 public:
  explicit MalformedBodyError(std::string_view detail);
  // What exactly was wrong, for tests and diagnostics; the client only sees "Bad Request".
  const std::string& detail() const noexcept { return detail_; }

 private:
  std::string detail_;
};

// The disk holding request bodies and uploads is full. The frame answers the uploader with 507
// and removes what it had written, so the space is back at once for everyone else.
class InsufficientStorageError : public HttpError {
 public:
  explicit InsufficientStorageError(std::string_view detail);
};

// Shutdown could not wait for every open request before its deadline.
class ShutdownDeadlineError : public base::Error {
 public:
  ShutdownDeadlineError();
};

// Canonical reason phrases for the statuses the frame produces itself.
std::string_view StatusText(int status);

}  // namespace veridy::http
