#include "http/request_id.h"

#include <string>

#include "base/log.h"
#include "base/uuid.h"

namespace veridy::http {

bool IsAcceptableRequestId(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (const char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

void RequestId::operator()(Context& ctx) const {
  const std::string_view sent = ctx.request().Header(kRequestIdHeader);
  // Only a label for the log: unique is enough, and the cryptographic generator stays off
  // this path.
  std::string id = IsAcceptableRequestId(sent) ? std::string(sent) : base::NewProcessUniqueID();
  ctx.response().Set(kRequestIdHeader, id);
  // The whole chain runs on this thread within Next(), so the scope covers the request.
  const log::ScopedAttr scope("request_id", id);
  ctx.request().SetLocal(std::string(kRequestIdLocal), std::move(id));
  ctx.Next();
}

}  // namespace veridy::http
