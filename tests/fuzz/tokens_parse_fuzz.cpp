// libFuzzer target for the token parser: any input either parses or throws one of the two token
// errors, and whatever the strict decoder accepts encodes back to exactly the same text.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tokens/base64url.h"
#include "tokens/tokens.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veridy::tokens;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (const auto decoded = Base64URLDecode(text)) {
    if (Base64URLEncode(*decoded) != text) std::abort();
  }

  static const Manager manager("fuzz-secret", std::chrono::hours(1));
  try {
    (void)manager.Parse(text);
  } catch (const TokenError&) {
  }
  return 0;
}
