#pragma once
// Content codings: choosing one from Accept-Encoding and producing it (br via brotli,
// gzip and deflate via zlib).

#include <string>
#include <string_view>

namespace veridy::http {

enum class Encoding { kIdentity, kBrotli, kGzip, kDeflate };

// The best coding the client accepts by its q-values; on equal weight br, then gzip, then
// deflate. kIdentity when none of the three is acceptable.
Encoding NegotiateEncoding(std::string_view acceptEncoding);

// The token for Content-Encoding ("br", "gzip", "deflate"; empty for identity).
std::string_view EncodingName(Encoding encoding);

// kFast is for long generated bodies, where the time to compress would otherwise rival the time
// to build them; markup that repeats row after row still shrinks many times over.
enum class CompressionLevel { kFast, kDefault, kBest };

// Throws base::Error when the library fails.
std::string Compress(Encoding encoding, std::string_view data,
                     CompressionLevel level = CompressionLevel::kDefault);

// Text-like media types gain from compression; images, archives, PDF and the like are
// compressed already and are left alone.
bool IsCompressibleType(std::string_view contentType);

}  // namespace veridy::http
