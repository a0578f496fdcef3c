#pragma once
// Response compression step: after the rest of the chain, an in-memory body of a text-like
// type and at least `minSize` bytes is encoded with the best coding the client accepts.
//
// Bodies streamed from a file are never compressed: doing it on the fly would either hold the
// whole file in memory or give up the known length that downloads and HEAD rely on, and the
// files served that way (uploads) are mostly compressed formats already.

#include <cstddef>

#include "http/context.h"

namespace veridy::http {

class Compression final {
 public:
  explicit Compression(std::size_t minSize = 1024) : minSize_(minSize) {}
  void operator()(Context& ctx) const;

 private:
  std::size_t minSize_;
};

}  // namespace veridy::http
