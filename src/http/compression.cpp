#include "http/compression.h"

#include "http/compress.h"

namespace veridy::http {
namespace {

// Above this a page is a long list (thousands of rows); it is compressed at the fastest level.
constexpr std::size_t kFastAbove = std::size_t{256} * 1024;

}  // namespace

void Compression::operator()(Context& ctx) const {
  ctx.Next();
  Response& res = ctx.response();
  if (res.hasFile() || res.headers().Has("Content-Encoding")) return;
  if (res.status() < 200 || res.status() == 204 || res.status() == 304) return;
  if (res.body().size() < minSize_) return;
  if (!IsCompressibleType(res.headers().Get("Content-Type"))) return;
  // The answer depends on Accept-Encoding whether or not this client gets it compressed.
  res.headers().AppendToken("Vary", "Accept-Encoding");
  const Encoding enc = NegotiateEncoding(ctx.request().Header("Accept-Encoding"));
  if (enc == Encoding::kIdentity) return;
  const CompressionLevel level =
      res.body().size() > kFastAbove ? CompressionLevel::kFast : CompressionLevel::kDefault;
  std::string packed = Compress(enc, res.body(), level);
  if (packed.size() >= res.body().size()) return;
  res.Set("Content-Encoding", EncodingName(enc));
  res.SetBody(std::move(packed));
}

}  // namespace veridy::http
