// libFuzzer target for the mailbox parser: any input must come back as a plain answer, and the
// answer must not depend on white space around the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "validator/validator.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto result = veridy::validator::ValidateEmail(text);
  if (result.error() != nullptr && result.error() != &veridy::validator::ErrInvalidEmail) {
    std::abort();
  }
  if (!(veridy::validator::ValidateEmail(" " + std::string(text) + "\t") == result)) std::abort();
  (void)veridy::validator::ValidateLinkTarget(text);
  (void)veridy::validator::ValidateSlug(text);
  (void)veridy::validator::SanitizeSlug(text);
  return 0;
}
