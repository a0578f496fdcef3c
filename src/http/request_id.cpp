#include "http/request_id.h"

#include <string>

#include "base/uuid.h"

namespace veridy::http {

void RequestId::operator()(Context& ctx) const {
  std::string id(ctx.request().Header(kRequestIdHeader));
  // Only a label for the log: unique is enough, and the cryptographic generator stays off
  // this path.
  if (id.empty()) id = base::NewProcessUniqueID();
  ctx.response().Set(kRequestIdHeader, id);
  ctx.request().SetLocal(std::string(kRequestIdLocal), std::move(id));
  ctx.Next();
}

}  // namespace veridy::http
