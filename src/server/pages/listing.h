#pragma once
// A long list shown a page at a time, optionally narrowed by a search and a filter, and the
// links between its pages, which keep the search and the filter.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace veridy::server::pages {

struct Listing {
  static constexpr std::int64_t kPageSize = 100;

  std::string Path;    // the list's own address, e.g. "/admin/users"
  std::string Search;  // trimmed, "" for none
  std::string Filter;  // the value of the query parameter `status`, "" for none
  std::int64_t Page = 1;
  std::int64_t Total = 0;  // entries after search and filter
  std::string Group;       // the value of the query parameter `group`, "" for none

  // The query parameters `q`, `page` and `status` as a request gave them; a page that is not a
  // positive number is the first.
  static Listing FromQuery(std::string path, std::string_view q, std::string_view page,
                           std::string_view status);

  std::int64_t pageCount() const { return Total == 0 ? 1 : (Total + kPageSize - 1) / kPageSize; }
  std::int64_t offset() const { return (Page - 1) * kPageSize; }
  // Moves a page beyond the last to the last; true when it moved.
  bool clampPage();
  // This list at another page, with the same search, filter and group.
  std::string url(std::int64_t page) const;
  // The list's address with the filter changed to `filter` ("" for all), from its first page.
  std::string urlWithFilter(std::string_view filter) const;

  // Search, PageNumber, PageCount, HasPages (more than one), PrevURL and NextURL ("" at
  // either end). A list with a filter names it itself.
  nlohmann::json data() const;
};

// `text` percent-encoded for a query value: everything but letters, digits and "-._~".
std::string queryEscape(std::string_view text);

// 19800 as "19,800".
std::string groupedNumber(std::int64_t n);

}  // namespace veridy::server::pages
