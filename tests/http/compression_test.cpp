/*
 * These tests check which encoding is negotiated from an Accept-Encoding value, and how the
 * compression step treats bodies sent through a Router. Compressed answers are unpacked again with
 * zlib and the Brotli decoder themselves, so a wrong format or a cut-off stream shows up as a body
 * that differs from the page.
 */
#include "http/compression.h"

#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "http/compress.h"
#include "http_test_util.h"

namespace veridy::http {
namespace {

using testing::Call;

// Unpacks in a single Z_FINISH call, so the whole result must fit in the 1 MiB buffer. A failure
// returns a marker text, which makes the caller's comparison fail with a readable message.
std::string inflate(std::string_view data, int windowBits) {
  z_stream zs{};
  inflateInit2(&zs, windowBits);
  std::string out(1 << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = ::inflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : "<inflate failed>";
}

std::string unbrotli(std::string_view data) {
  std::string out(1 << 20, '\0');
  std::size_t size = out.size();
  // `size` goes in as the buffer's capacity and comes back as the decoded length.
  if (BrotliDecoderDecompress(data.size(), reinterpret_cast<const uint8_t*>(data.data()), &size,
                              reinterpret_cast<uint8_t*>(out.data())) !=
      BROTLI_DECODER_RESULT_SUCCESS) {
    return "<brotli failed>";
  }
  out.resize(size);
  return out;
}

std::string decode(std::string_view encoding, std::string_view data) {
  if (encoding == "br") return unbrotli(data);
  // Adding 16 to the window bits makes zlib expect a gzip wrapper; plain 15 expects the zlib
  // wrapper, which is what HTTP calls "deflate".
  if (encoding == "gzip") return inflate(data, 15 + 16);
  if (encoding == "deflate") return inflate(data, 15);
  return std::string(data);
}

// With equal weights br beats gzip and gzip beats deflate. In "*;q=0.1, br;q=0" the wildcard
// cannot bring br back, so gzip wins.
TEST(Compress, NegotiatesByQValues) {
  const struct {
    std::string accept;
    Encoding want;
  } cases[] = {
      {"", Encoding::kIdentity},
      {"identity", Encoding::kIdentity},
      {"gzip, deflate, br", Encoding::kBrotli},
      {"gzip, deflate", Encoding::kGzip},
      {"deflate", Encoding::kDeflate},
      {"br;q=0.5, gzip;q=0.8", Encoding::kGzip},
      {"br;q=0, gzip;q=0", Encoding::kIdentity},
      {"*", Encoding::kBrotli},
      {"*;q=0.1, br;q=0", Encoding::kGzip},
      {"GZIP ; Q=1", Encoding::kGzip},
      {"compress, zstd", Encoding::kIdentity},
      {"x-gzip", Encoding::kGzip},
  };
  for (const auto& c : cases) EXPECT_EQ(NegotiateEncoding(c.accept), c.want) << c.accept;
}

TEST(CompressionStep, EncodesEligibleBodiesAndLeavesOthersAlone) {
  const std::string page(4000, 'p');
  Router r;
  r.Use(Compression(1024));
  r.Get("/page", [&](Context& ctx) { ctx.response().Html(page); });
  r.Get("/tiny", [](Context& ctx) { ctx.response().Html("small"); });
  // At 4000 bytes this body is well over the 1024 threshold, so only its type can keep it
  // uncompressed.
  r.Get("/png", [&](Context& ctx) {
    ctx.response().Set("Content-Type", "image/png");
    ctx.response().SetBody(page);
  });

  for (const std::string enc : {"br", "gzip", "deflate"}) {
    const Response res = Call(r, "GET", "/page", {{"Accept-Encoding", enc}});
    EXPECT_EQ(res.headers().Get("Content-Encoding"), enc);
    EXPECT_EQ(res.headers().Get("Vary"), "Accept-Encoding");
    EXPECT_LT(res.body().size(), page.size());
    EXPECT_EQ(decode(enc, res.body()), page) << enc;
  }
  // Vary is expected on the plain answer too, since a cache must not hand it to clients that asked
  // differently.
  Response res = Call(r, "GET", "/page");
  EXPECT_FALSE(res.headers().Has("Content-Encoding"));
  EXPECT_EQ(res.headers().Get("Vary"), "Accept-Encoding");
  EXPECT_EQ(res.body(), page);

  res = Call(r, "GET", "/tiny", {{"Accept-Encoding", "gzip"}});
  EXPECT_FALSE(res.headers().Has("Content-Encoding"));
  EXPECT_EQ(res.body(), "small");

  res = Call(r, "GET", "/png", {{"Accept-Encoding", "gzip"}});
  EXPECT_FALSE(res.headers().Has("Content-Encoding"));
}

}  // namespace
}  // namespace veridy::http
