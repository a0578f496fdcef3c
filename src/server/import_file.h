#pragma once
// The recipients' CSV file, read for an import: a header row naming the columns, then one
// recipient per row, each checked by the user form's rules.
//
// Columns, named in the header in any order and letter case: `name` and `email` are required;
// `slack_handle`, `rocketchat_username` and `groups` (group names separated by commas) may be
// left out, and then each matched user keeps what they have. A column of another name (an HR
// export's department or employee number) is ignored and listed as such, unless its name is a
// near miss of a known one ("emial"): that file is refused naming the column it meant, so that
// a misspelt column is never silently dropped. One ignored column may be chosen to name a
// group per row, which its person joins. Rows whose cells are all empty are skipped. A cell
// the export neutralised against formulas (a leading apostrophe) is read as it was typed, so
// an exported file imports unchanged; a formula-looking cell typed into a spreadsheet is
// stored as typed.
//
// The file as a whole is refused, with nothing written, when it is not UTF-8 CSV, lacks a
// required column, names a near miss of a known one, has no rows or more than kMaxImportRows,
// or names the same person twice (the same e-mail address, or the same name without one). A
// row that fails the user form's checks is only that row's error.

#include <array>
#include <cstddef>
#include <filesystem>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/user_import.h"

namespace veridy::server {

inline constexpr std::size_t kMaxImportRows = 50000;

// In the order the export writes them.
inline constexpr std::array<std::string_view, 5> kImportColumns = {"name", "email", "slack_handle",
                                                                   "rocketchat_username", "groups"};

struct ImportFile {
  std::vector<std::string> Problems;  // why the file is refused; empty when it is not
  store::ImportColumns Columns;
  std::vector<store::ImportRow> Rows;
  std::vector<store::IgnoredColumn> Ignored{};  // in the header's order
  // The ignored column whose cells fill each row's MappedGroup: the one asked for, when it is
  // one of Ignored.
  std::optional<std::size_t> GroupColumn{};
};

// `groupColumn`: the position of an ignored column whose cells name each row's group; a
// position that is not an ignored column maps nothing (GroupColumn stays empty).
ImportFile ReadImportFile(std::istream& in, std::optional<std::size_t> groupColumn = std::nullopt);
// The same from a file; one that cannot be opened throws base::Error.
ImportFile ReadImportFile(const std::filesystem::path& path,
                          std::optional<std::size_t> groupColumn = std::nullopt);

// The known column a header is a near miss of ("emial" for email), or nullopt when it is none
// or is named like a department, team or group. `header` is lower case and trimmed.
std::optional<std::string_view> NearestImportColumn(std::string_view header);
// Named like a department, team or group: a column to offer as the groups' source.
bool LooksLikeGroupColumn(std::string_view header);

}  // namespace veridy::server
