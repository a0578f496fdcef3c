/*
 * Turns a caught exception into a status and a message, logging server-side failures on the way;
 * DefaultErrorHandler then writes that pair to the response.
 */
#include "http/error_handler.h"

#include <utility>

#include "base/log.h"
#include "http/http_error.h"
#include "http/request_id.h"

namespace veridy::http {

ErrorAnswer DescribeError(Context& ctx, std::exception_ptr error) {
  int status = 500;
  std::string message = "Internal Server Error";
  std::string text = "unknown error";
  try {
    // Rethrowing recovers the stored exception's type, so the pointer must not be null. The
    // HttpError clause stands first because the first matching clause wins.
    std::rethrow_exception(std::move(error));
  } catch (const HttpError& e) {
    status = e.status();
    text = e.what();
    // A 507 keeps its status but still answers "Internal Server Error"; its own text goes to the
    // log alone.
    if (status < 500) message = e.what();
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
  }
  const Request& req = ctx.request();
  if (status >= 500) {
    log::Error("request failed", {{"status", status},
                                  {"method", req.method()},
                                  {"path", req.path()},
                                  {"request_id", req.LocalString(kRequestIdLocal)},
                                  {"error", text}});
  }
  return {status, std::move(message)};
}

void DefaultErrorHandler(Context& ctx, std::exception_ptr error) {
  ErrorAnswer answer = DescribeError(ctx, std::move(error));
  ctx.response().SetStatus(answer.status);
  ctx.response().Text(std::move(answer.message));
}

}  // namespace veridy::http
