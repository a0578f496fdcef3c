/*
 * Picks a content coding from the client's Accept-Encoding and encodes a whole body with it in a
 * single call. NegotiateEncoding gathers a weight for each supported coding and returns the
 * heaviest, and Compress maps that choice and the level to brotli or zlib settings. Both library
 * helpers allocate an output buffer of worst-case size first and cut it to the bytes written.
 * IsCompressibleType decides from the media type alone and does not look at the data.
 */
#include "http/compress.h"

#include <brotli/encode.h>
#include <zlib.h>

#include <array>
#include <charconv>
#include <cstdint>

#include "base/error.h"
#include "base/strings.h"

namespace veridy::http {

namespace {

// Parses "q=0.5"; anything unreadable counts as 1 like a missing weight would.
double qValue(std::string_view params) {
  for (const auto& p : base::Split(params, ';')) {
    const std::string_view t = base::TrimSpace(p);
    // Parameters other than q are passed over, so the weight is found wherever it stands in the
    // list.
    if (t.size() < 2 || (t[0] != 'q' && t[0] != 'Q') || t[1] != '=') continue;
    const std::string_view num = t.substr(2);
    double q = 1;
    const auto [ptr, ec] = std::from_chars(num.data(), num.data() + num.size(), q);
    // The whole text has to be a number from 0 to 1; "0.5x" and "2" both give 1.
    if (ec != std::errc() || ptr != num.data() + num.size() || q < 0 || q > 1) return 1;
    return q;
  }
  return 1;
}

std::string zlibCompress(std::string_view data, int windowBits, int level) {
  // Zero-initialised because zlib reads the allocator fields, where null selects its own
  // allocator.
  z_stream zs{};
  if (deflateInit2(&zs, level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw base::Error("compress: deflateInit2 failed");
  }
  std::string out;
  // deflateBound gives the worst case for these settings, so one deflate call with Z_FINISH can
  // complete the stream. Any result but Z_STREAM_END therefore counts as a failure.
  out.resize(deflateBound(&zs, static_cast<uLong>(data.size())));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  // Copied out before deflateEnd, so that the stream is released ahead of the throw below and the
  // count is still at hand for the final resize.
  const auto written = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw base::Error("compress: deflate failed");
  out.resize(written);
  return out;
}

std::string brotliCompress(std::string_view data, int quality) {
  std::string out;
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
  // The library reports 0 when its bound does not fit in size_t.
  if (size == 0) size = data.size() + 1024;
  out.resize(size);
  // `size` goes in as the buffer's capacity and comes back as the number of bytes written, which
  // the resize below relies on.
  if (BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                            reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                            reinterpret_cast<std::uint8_t*>(out.data())) == BROTLI_FALSE) {
    throw base::Error("compress: brotli failed");
  }
  out.resize(size);
  return out;
}

}  // namespace

Encoding NegotiateEncoding(std::string_view acceptEncoding) {
  // Index order is the preference on equal weight.
  constexpr std::array<std::pair<std::string_view, Encoding>, 3> kSupported{
      {{"br", Encoding::kBrotli}, {"gzip", Encoding::kGzip}, {"deflate", Encoding::kDeflate}}};
  std::array<double, 3> q{-1, -1, -1};  // -1: not mentioned
  double wildcard = -1;
  for (const auto& item : base::Split(acceptEncoding, ',')) {
    const std::string_view t = base::TrimSpace(item);
    const auto semi = t.find(';');
    const std::string coding = base::AsciiLower(base::TrimSpace(t.substr(0, semi)));
    const double weight = semi == std::string_view::npos ? 1 : qValue(t.substr(semi + 1));
    if (coding == "*") wildcard = weight;
    // The older name for gzip. Index 1 has to stay gzip's position in kSupported.
    if (coding == "x-gzip") q[1] = weight;
    for (std::size_t i = 0; i < kSupported.size(); ++i) {
      if (coding == kSupported[i].first) q[i] = weight;
    }
  }
  Encoding best = Encoding::kIdentity;
  double bestQ = 0;
  for (std::size_t i = 0; i < kSupported.size(); ++i) {
    // An explicit weight beats the wildcard, even when it is 0: "br;q=0, *" rules out br and
    // leaves gzip and deflate at 1, so gzip is chosen. A coding that is not mentioned, with no
    // wildcard given, counts as 0.
    const double w = q[i] >= 0 ? q[i] : (wildcard >= 0 ? wildcard : 0);
    // The strict comparison keeps the earlier coding on a tie and never selects a weight of 0.
    if (w > bestQ) {
      bestQ = w;
      best = kSupported[i].second;
    }
  }
  return best;
}

std::string_view EncodingName(Encoding encoding) {
  switch (encoding) {
    case Encoding::kBrotli:
      return "br";
    case Encoding::kGzip:
      return "gzip";
    case Encoding::kDeflate:
      return "deflate";
    case Encoding::kIdentity:
      break;
  }
  return "";
}

std::string Compress(Encoding encoding, std::string_view data, CompressionLevel level) {
  // Brotli's own default quality is its maximum and slowest, so the default level names a much
  // lower one.
  const int brotliQuality = level == CompressionLevel::kBest   ? BROTLI_MAX_QUALITY
                            : level == CompressionLevel::kFast ? 1
                                                               : 4;
  const int zlibLevel = level == CompressionLevel::kBest   ? 9
                        : level == CompressionLevel::kFast ? 1
                                                           : Z_DEFAULT_COMPRESSION;
  switch (encoding) {
    case Encoding::kBrotli:
      return brotliCompress(data, brotliQuality);
    case Encoding::kGzip:
      // 15 is the largest window, 32 KiB; adding 16 makes zlib write a gzip header and trailer.
      // Without it the output has the zlib wrapper, which is what HTTP means by "deflate".
      return zlibCompress(data, 15 + 16, zlibLevel);
    case Encoding::kDeflate:
      return zlibCompress(data, 15, zlibLevel);
    case Encoding::kIdentity:
      break;
  }
  return std::string(data);
}

bool IsCompressibleType(std::string_view contentType) {
  // Parameters and case are dropped first, so "Text/HTML; charset=utf-8" is tested as "text/html".
  const std::string t =
      base::AsciiLower(base::TrimSpace(contentType.substr(0, contentType.find(';'))));
  if (t.starts_with("text/")) return true;
  if (t.ends_with("+json") || t.ends_with("+xml")) return true;
  return t == "application/json" || t == "application/javascript" || t == "application/xml" ||
         t == "image/svg+xml" || t == "image/x-icon" || t == "image/vnd.microsoft.icon";
}

}  // namespace veridy::http
