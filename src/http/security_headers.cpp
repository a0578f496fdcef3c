/*
 * Writes a fixed list of response fields, then runs the rest of the chain; SecurityHeaders()
 * builds such a step with browser restrictions.
 */
#include "http/security_headers.h"

namespace veridy::http {

void SetHeaders::operator()(Context& ctx) const {
  for (const auto& [name, value] : fields_) ctx.response().Set(name, value);
  ctx.Next();
}

SetHeaders SecurityHeaders() {
  return SetHeaders({{"X-Content-Type-Options", "nosniff"},
                     {"X-Frame-Options", "DENY"},
                     {"Referrer-Policy", "strict-origin-when-cross-origin"}});
}

}  // namespace veridy::http
