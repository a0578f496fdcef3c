// libFuzzer target for the Cookie header parser: pairs come back in order with a non-empty
// name free of '=' and ';', a value free of ';', and no blanks around the name; the header
// splits at any ';' into two headers whose pairs, one after the other, are the same; and a pair
// written back as "name=value" reads back as itself.
//
// Input: byte 0 picks where the header is split; the rest is the header.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "http/cookie.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

bool blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using veridy::http::ParseCookieHeader;
  if (size < 1) return 0;
  const std::string_view header(reinterpret_cast<const char*>(data) + 1, size - 1);

  const Pairs pairs = ParseCookieHeader(header);
  std::size_t semicolons = 0;
  for (char c : header) semicolons += c == ';' ? 1 : 0;
  if (pairs.size() > semicolons + 1) std::abort();

  for (const auto& [name, value] : pairs) {
    if (name.empty()) std::abort();
    if (name.find_first_of("=;") != std::string::npos) std::abort();
    if (value.find(';') != std::string::npos) std::abort();
    if (blank(name.front()) || blank(name.back())) std::abort();
    // A value that still looks quoted, or has blanks at its ends (it was quoted), would lose
    // them on a second reading; any other must survive one unchanged.
    const bool quoted = value.size() >= 2 && value.front() == '"' && value.back() == '"';
    if (!quoted && veridy::base::TrimSpace(value) == value) {
      const Pairs again = ParseCookieHeader(name + "=" + value);
      if (again.size() != 1 || again[0].first != name || again[0].second != value) std::abort();
    }
  }

  // Split at the first ';' at or after the chosen offset: the pieces are independent.
  const std::size_t cut = header.find(';', data[0] % (header.size() + 1));
  if (cut != std::string_view::npos) {
    Pairs joined = ParseCookieHeader(header.substr(0, cut));
    const Pairs rest = ParseCookieHeader(header.substr(cut + 1));
    joined.insert(joined.end(), rest.begin(), rest.end());
    if (joined != pairs) std::abort();
  }
  return 0;
}
