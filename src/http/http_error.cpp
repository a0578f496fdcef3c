/*
 * Fixes the status and text that the web errors carry and maps statuses to reason phrases. The
 * derived HttpErrors choose their own status, so a throw site passes only a detail.
 * ShutdownDeadlineError is no HttpError and carries no status.
 */
#include "http/http_error.h"

namespace veridy::http {

HttpError::HttpError(int status, std::string_view message)
    : base::Error(std::string(message)), status_(status) {}

// The detail stays out of the base message because DescribeError hands messages below 500 to the
// client.
MalformedBodyError::MalformedBodyError(std::string_view detail)
    : HttpError(400, "Bad Request"), detail_(detail) {}

// Here the detail can be the message, since DescribeError withholds it at 507.
InsufficientStorageError::InsufficientStorageError(std::string_view detail)
    : HttpError(507, detail) {}

ShutdownDeadlineError::ShutdownDeadlineError()
    : base::Error("shutdown: deadline exceeded before open requests finished") {}

std::string_view StatusText(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 413:
      return "Request Entity Too Large";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    case 507:
      return "Insufficient Storage";
    default:
      // An unlisted status gives an empty phrase, not an error.
      return "";
  }
}

}  // namespace veridy::http
