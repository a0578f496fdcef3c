/*
 * Runs the rest of the chain and passes an escaping exception to Context::HandleError.
 */
#include "http/recover.h"

namespace veridy::http {

void Recover::operator()(Context& ctx) const {
  try {
    ctx.Next();
  } catch (...) {
    ctx.HandleError(std::current_exception());
  }
}

}  // namespace veridy::http
