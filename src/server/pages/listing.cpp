/*
 * Reads a list's search, filter and page from a request and writes them back as the links between
 * its pages. FromQuery leaves Total at 0, so the caller has to set it before clampPage() and
 * data(), which both depend on the page count. An offset() taken before clampPage() can point past
 * the last entry. The number and query formatting used for this stands at the end.
 */
#include "server/pages/listing.h"

#include <algorithm>
#include <charconv>

#include "base/strings.h"

namespace veridy::server::pages {

namespace {

// Far beyond any list, and small enough that offset() cannot overflow.
constexpr std::int64_t kMaxPage = std::int64_t{1} << 40;

// The whole text has to be a number: "3" gives 3, while "3x", "+3", an empty text and a number too
// large for 64 bits all give 1.
std::int64_t parsePage(std::string_view text) {
  std::int64_t page = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), page);
  if (ec != std::errc() || end != text.data() + text.size() || page < 1) return 1;
  return std::min(page, kMaxPage);
}

}  // namespace

// Group is not read here; a list narrowed by group sets it afterwards, or its links lose the
// group.
Listing Listing::FromQuery(std::string path, std::string_view q, std::string_view page,
                           std::string_view status) {
  Listing l;
  l.Path = std::move(path);
  l.Search = std::string(base::TrimSpace(q));
  l.Filter = std::string(base::TrimSpace(status));
  l.Page = parsePage(page);
  return l;
}

bool Listing::clampPage() {
  // With 250 entries page 9 becomes 3. An empty list counts as one page, so Page does not drop to
  // 0.
  if (Page <= pageCount()) return false;
  Page = pageCount();
  return true;
}

std::string Listing::url(std::int64_t page) const {
  std::string query;
  const auto add = [&](std::string_view key, std::string_view value) {
    query += query.empty() ? "?" : "&";
    query += key;
    query += "=";
    query += queryEscape(value);
  };
  if (!Search.empty()) add("q", Search);
  if (!Filter.empty()) add("status", Filter);
  if (!Group.empty()) add("group", Group);
  if (page > 1) add("page", std::to_string(page));
  return Path + query;
}

// Works on a copy, so this listing is unchanged. It starts at page 1 because the current page may
// not exist under the other filter.
std::string Listing::urlWithFilter(std::string_view filter) const {
  Listing other = *this;
  other.Filter = std::string(filter);
  return other.url(1);
}

nlohmann::json Listing::data() const {
  return {{"Search", Search},
          {"PageNumber", groupedNumber(Page)},
          {"PageCount", groupedNumber(pageCount())},
          {"HasPages", pageCount() > 1},
          {"PrevURL", Page > 1 ? url(Page - 1) : ""},
          {"NextURL", Page < pageCount() ? url(Page + 1) : ""}};
}

std::string queryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Where char is signed, a byte above 0x7F would be negative and the shift below would index
    // outside kHex.
    const auto u = static_cast<unsigned char>(c);
    const bool plain = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
                       u == '-' || u == '.' || u == '_' || u == '~';
    if (plain) {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    }
  }
  return out;
}

std::string groupedNumber(std::int64_t n) {
  const std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out = n < 0 ? "-" : "";
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // Counts the digits still to come: 1234567 gets a comma before the 2 (six left) and the 5
    // (three left). Without i > 0, 100 would become ",100".
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

}  // namespace veridy::server::pages
