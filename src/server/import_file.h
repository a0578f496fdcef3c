#pragma once
// The recipients' CSV file, read for an import: a header row naming the columns, then one
// recipient per row, each checked by the user form's rules.
//
// Columns, named in the header in any order and letter case: `name` and `email` are required;
// `slack_handle`, `rocketchat_username` and `groups` (group names separated by commas) may be
// left out, and then each matched user keeps what they have. A column of another name is
// refused, so that a misspelt column is not silently dropped. Rows whose cells are all empty
// are skipped. A cell the export neutralised against formulas (a leading apostrophe) is read
// as it was typed, so an exported file imports unchanged; a formula-looking cell typed into a
// spreadsheet is stored as typed.
//
// The file as a whole is refused, with nothing written, when it is not UTF-8 CSV, lacks a
// required column, names an unknown one, has no rows or more than kMaxImportRows, or names
// the same person twice (the same e-mail address, or the same name without one). A row that
// fails the user form's checks is only that row's error.

#include <array>
#include <cstddef>
#include <filesystem>
#include <istream>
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
};

ImportFile ReadImportFile(std::istream& in);
// The same from a file; one that cannot be opened throws base::Error.
ImportFile ReadImportFile(const std::filesystem::path& path);

}  // namespace veridy::server
