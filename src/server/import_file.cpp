/*
 * Turns a recipients' CSV into checked rows, or into the problems that refuse it. ReadImportFile
 * reads the header first, and the positions readHeader finds there steer checkRow through the
 * records that follow. Duplicates are sought last, because they need all rows at once. Two levels
 * of failure stay apart: an entry in Problems empties Rows, while a row's own Error leaves the
 * other rows standing. ReadImportFile therefore returns with either Rows or Problems filled, never
 * both.
 */
#include "server/import_file.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>

#include "base/csv.h"
#include "base/csv_reader.h"
#include "base/error.h"
#include "base/strings.h"
#include "server/user_form.h"
#include "store/groups.h"
#include "validator/validator.h"

namespace veridy::server {

namespace {

// Must keep the order of kImportColumns, as positions in that array are used as values of this
// enum. kColumnCount serves both as array size and as the mark for "no known column".
enum Column : std::size_t { kName, kEmail, kSlack, kRocket, kGroups, kColumnCount };

// What one row may hold. A name or address cell is cut well past its own limit, which the
// user form's rules then refuse; a groups cell holds many names. Beyond these a file's bytes
// are read past, so that a runaway cell costs no memory.
constexpr base::CsvLimits kCellLimits{.FieldBytes = 4096, .Fields = 256};

// Duplicates listed one by one at most; the rest are counted.
constexpr std::size_t kListedDuplicates = 20;

std::string inQuotes(std::string_view text) {
  return "\"" + std::string(text) + "\"";
}

std::string columnList() {
  std::string out;
  for (std::size_t i = 0; i < kImportColumns.size(); ++i) {
    if (i > 0) out += i + 1 == kImportColumns.size() ? " and " : ", ";
    out += kImportColumns[i];
  }
  return out;
}

// Puts in commas from the right, so an insertion does not shift the places still to come: 1234567
// becomes 1234,567 and then 1,234,567. The index is signed so that numbers of up to three digits
// skip the loop.
std::string thousands(std::size_t n) {
  std::string digits = std::to_string(n);
  for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3)
    digits.insert(static_cast<std::size_t>(i), ",");
  return digits;
}

// "Lines 4 and 9" or "Lines 4, 9 and 12".
std::string linesText(const std::vector<std::size_t>& lines) {
  std::string out = "Lines ";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += i + 1 == lines.size() ? " and " : ", ";
    out += std::to_string(lines[i]);
  }
  return out;
}

// Edits (insert, delete, replace, swap two neighbours) that turn a into b.
std::size_t editDistance(std::string_view a, std::string_view b) {
  // d[i][j] is the number of edits between the first i bytes of a and the first j bytes of b; the
  // first row and column are the distances to an empty text.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      // Two swapped neighbours count as one edit. "emial" is thus 1 away from "email", where two
      // replacements would make it 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// Where each known column is in the file and which columns are ignored; problems for near
// misses of known names, repeated and missing ones.
std::array<std::optional<std::size_t>, kColumnCount> readHeader(
    const std::vector<std::string>& cells, std::vector<std::string>& problems,
    std::vector<store::IgnoredColumn>& ignored) {
  std::array<std::optional<std::size_t>, kColumnCount> at;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const std::string name = base::AsciiLower(base::TrimSpace(cells[i]));
    if (name.empty())
      continue;  // spreadsheets leave empty columns behind; their cells are checked per row
    std::size_t known = kColumnCount;
    for (std::size_t k = 0; k < kImportColumns.size(); ++k) {
      if (kImportColumns[k] == name) known = k;
    }
    if (known == kColumnCount) {
      if (const auto meant = NearestImportColumn(name)) {
        problems.push_back("The header row names an unknown column " +
                           inQuotes(base::TrimSpace(cells[i])) + ": did you mean " +
                           std::string(*meant) + "? The columns are " + columnList());
      } else {
        // Recorded with its position, by which checkRow finds the cells, and with its spelling as
        // in the file rather than in lower case.
        ignored.push_back({i, std::string(base::TrimSpace(cells[i])), LooksLikeGroupColumn(name)});
      }
    } else if (at[known]) {
      problems.push_back("The header row names the column " + inQuotes(name) + " twice");
    } else {
      at[known] = i;
    }
  }
  // A misspelt required column is reported twice: "emial" gives the "did you mean" problem and, as
  // email was not found, this one too.
  for (const Column required : {kName, kEmail}) {
    if (!at[required]) {
      problems.push_back("The header row has no " + inQuotes(kImportColumns[required]) +
                         " column: the first row must name the columns " + columnList());
    }
  }
  return at;
}

bool allEmpty(const std::vector<std::string>& cells) {
  for (const std::string& c : cells) {
    if (!base::TrimSpace(c).empty()) return false;
  }
  return true;
}

std::string cells(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " cell" : " cells");
}

// A row that cannot be read against the header: fewer cells than the header's columns need
// (a value would land in the wrong column), or one cell that holds the other delimiter (a row
// saved with another separator than the header). Empty when the row's shape is fine.
std::string shapeProblem(const base::CsvRecord& record, std::size_t needed, char delimiter) {
  // Checked before the number of cells, because such a row would otherwise be reported only as too
  // short. With a comma header, the row "Ann;Sales" arrives as one cell holding a semicolon.
  const char other = delimiter == ',' ? ';' : ',';
  if (needed > 1 && record.Fields.size() == 1 &&
      record.Fields.front().find(other) != std::string::npos) {
    return std::string("This row is a single cell holding \"") + other +
           "\": it was written with " + (other == ';' ? "semicolons" : "commas") +
           ", but the header row separates its columns with " +
           (delimiter == ';' ? "semicolons" : "commas");
  }
  // Only too few cells are refused here; cells beyond the known columns are looked at in checkRow.
  if (record.Fields.size() < needed) {
    return "This row has " + cells(record.Fields.size()) + ", but the header row has " +
           cells(needed) + ": every row needs a cell for each column, even an empty one";
  }
  if (record.Dropped > 0) {
    return "This row has more than " + cells(kCellLimits.Fields) + ": the columns are " +
           columnList();
  }
  return {};
}

// Returns a row in every case, with the first problem found in Error. Later checks run only while
// Error is empty, but the fields are filled in regardless, so a refused row can still be shown.
store::ImportRow checkRow(const base::CsvRecord& record,
                          const std::array<std::optional<std::size_t>, kColumnCount>& at,
                          std::size_t needed, char delimiter, const ImportFile& file) {
  store::ImportRow row;
  row.Line = record.Line;
  if (std::string problem = shapeProblem(record, needed, delimiter); !problem.empty()) {
    if (!record.Fields.empty()) {
      // The columns cannot be relied on here, so the first cell stands in for the name to make the
      // row recognisable. It may hold a whole unsplit row and is therefore cut.
      row.Fields.Name = record.Fields.front().substr(0, 4 * validator::kMaxTextLength);
    }
    row.Error = std::move(problem);
    return row;
  }
  std::array<std::string, kColumnCount> cell;
  // Marks the cells that a known or an ignored column accounts for. Whatever stays unmarked must
  // be empty: under the header "name,email,,groups" a value in the third cell is an error, not
  // silently lost.
  std::vector<bool> used(record.Fields.size(), false);
  for (std::size_t k = 0; k < kColumnCount; ++k) {
    if (at[k] && *at[k] < record.Fields.size()) {
      cell[k] = base::RestoreCsvField(record.Fields[*at[k]]);
      used[*at[k]] = true;
    }
  }
  for (const store::IgnoredColumn& c : file.Ignored) {
    // An ignored column may lie past the end of the row, since only known columns count towards
    // the required cells: with "name,email,department" a row of two cells is accepted.
    if (c.Index < used.size()) used[c.Index] = true;
  }
  CheckedUser checked = CheckUserInput({cell[kName], cell[kEmail], cell[kSlack], cell[kRocket]});
  row.Fields = std::move(checked.fields);
  row.Error = std::move(checked.error);
  if (row.Error.empty()) {
    for (std::size_t i = 0; i < record.Fields.size(); ++i) {
      if (!used[i] && !base::TrimSpace(record.Fields[i]).empty()) {
        row.Error = "This row has a value in a column the header row does not name";
        break;
      }
    }
  }
  // A cut groups cell would drop names or leave half of one, which could pass as another group's
  // name, so the row is refused.
  if (row.Error.empty() && at[kGroups] &&
      std::find(record.Cut.begin(), record.Cut.end(), *at[kGroups]) != record.Cut.end()) {
    row.Error = "The groups cell can have at most " + thousands(kCellLimits.FieldBytes) + " bytes";
  }
  row.Groups = store::Groups::parseList(cell[kGroups]);
  if (row.Error.empty()) {
    for (const std::string& name : row.Groups) {
      if (auto problem = store::Groups::nameProblem(name)) {
        row.Error = *problem + ": " + inQuotes(name);
        break;
      }
    }
  }
  // The chosen column gives one group per row: the cell is taken whole, not split like the groups
  // column. An empty cell, or a row too short to have one, maps no group and is no error.
  if (file.GroupColumn && *file.GroupColumn < record.Fields.size()) {
    row.MappedGroup = base::TrimSpace(base::RestoreCsvField(record.Fields[*file.GroupColumn]));
    if (row.Error.empty() && !row.MappedGroup.empty()) {
      if (auto problem = store::Groups::nameProblem(row.MappedGroup))
        row.Error = *problem + ": " + inQuotes(row.MappedGroup);
    }
  }
  return row;
}

// Two rows that match the same person would make the second overwrite the first.
void findDuplicates(const std::vector<store::ImportRow>& rows, std::vector<std::string>& problems) {
  std::map<std::string, std::vector<std::size_t>> byKey;  // key → row indexes
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Rows with an error of their own take no part, so a faulty row and a good one for the same
    // person do not refuse the file.
    if (!rows[i].Error.empty()) continue;
    byKey[store::UserImport::matchKey(rows[i].Fields)].push_back(i);
  }
  std::vector<std::vector<std::size_t>> repeated;
  for (auto& [key, indexes] : byKey) {
    if (indexes.size() > 1) repeated.push_back(indexes);
  }
  // In the order of the file, so the list reads from the top.
  std::sort(repeated.begin(), repeated.end(),
            [](const auto& a, const auto& b) { return a.front() < b.front(); });
  // With 25 repeated people, 20 are described and the last line says "... and 5 more people who
  // appear twice".
  for (std::size_t n = 0; n < repeated.size() && n < kListedDuplicates; ++n) {
    std::vector<std::size_t> lines;
    for (const std::size_t i : repeated[n]) lines.push_back(rows[i].Line);
    const store::UserFields& f = rows[repeated[n].front()].Fields;
    problems.push_back(
        f.Email
            ? linesText(lines) + " have the same email address " + inQuotes(*f.Email) +
                  ": each person may appear once"
            : linesText(lines) + " have no email address and the same name " + inQuotes(f.Name) +
                  ": each person may appear once, and people without an address are told "
                  "apart by their names");
  }
  if (repeated.size() > kListedDuplicates) {
    problems.push_back("... and " + thousands(repeated.size() - kListedDuplicates) +
                       " more people who appear twice");
  }
}

}  // namespace

std::optional<std::string_view> NearestImportColumn(std::string_view header) {
  // Has to come first: "group" is one edit away from "groups" and would refuse the file, though it
  // is a column to offer as the groups' source.
  if (LooksLikeGroupColumn(header)) return std::nullopt;
  std::optional<std::string_view> nearest;
  std::size_t best = 0;
  for (const std::string_view known : kImportColumns) {
    // The short names allow one slip only: "date" is two edits from "name" and stays an ignored
    // column. On a tie the column earlier in kImportColumns is kept.
    const std::size_t d = editDistance(header, known);
    // One slip in any name; two in the long ones, where two slips still leave most of it.
    const bool near = d <= 1 || (d == 2 && known.size() >= 6);
    if (near && (!nearest || d < best)) {
      nearest = known;
      best = d;
    }
  }
  return nearest;
}

// The two long words count anywhere in the header, the short ones only between characters other
// than a-z and 0-9, so "team_id" matches through "team".
bool LooksLikeGroupColumn(std::string_view header) {
  const std::string lower = base::AsciiLower(header);
  if (lower.find("department") != std::string::npos || lower.find("division") != std::string::npos)
    return true;
  // Shorter words only as words of their own: "unit" is no part of "community".
  static constexpr std::string_view kWords[] = {"dept", "team", "teams", "group", "groups", "unit", "units"};
  std::string word;
  const auto isWord = [&] {
    return std::find(std::begin(kWords), std::end(kWords), word) != std::end(kWords);
  };
  for (const char c : lower) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      word += c;
      continue;
    }
    if (isWord()) return true;
    word.clear();
  }
  // The last word has no separator after it, so the "unit" of "business unit" is found only here.
  return isWord();
}

ImportFile ReadImportFile(std::istream& in, std::optional<std::size_t> groupColumn) {
  ImportFile file;
  try {
    base::CsvReader reader(in, kCellLimits);
    base::CsvRecord record;
    if (!reader.next(record)) {
      file.Problems.push_back("The file is empty: it needs a header row and one row per recipient");
      return file;
    }
    const auto at = readHeader(record.Fields, file.Problems, file.Ignored);
    // Without dependable column positions, checking rows would only produce follow-on errors.
    if (!file.Problems.empty()) return file;
    for (const store::IgnoredColumn& c : file.Ignored) {
      // Set only from the ignored columns, so a position that is a known column or outside the
      // header maps nothing.
      if (groupColumn && c.Index == *groupColumn) file.GroupColumn = c.Index;
    }
    file.Columns = {at[kSlack].has_value(), at[kRocket].has_value(), at[kGroups].has_value()};
    // One more than the highest position of a known column: "name,department,email" has email at 2
    // and needs 3 cells.
    std::size_t needed = 0;
    for (const auto& column : at) {
      if (column) needed = std::max(needed, *column + 1);
    }
    while (reader.next(record)) {
      if (allEmpty(record.Fields)) continue;
      // Tested before adding, so exactly kMaxImportRows rows pass and the next non-empty one
      // refuses the file.
      if (file.Rows.size() == kMaxImportRows) {
        file.Problems.push_back("The file has more than " + thousands(kMaxImportRows) +
                                " rows: split it into files of at most " +
                                thousands(kMaxImportRows) + " rows");
        file.Rows.clear();
        return file;
      }
      file.Rows.push_back(checkRow(record, at, needed, reader.delimiter(), file));
    }
  } catch (const base::CsvError& e) {
    // The reader can fail halfway through, so the rows read up to then are dropped as well.
    file.Problems = {e.what()};
    file.Rows.clear();
    return file;
  }
  // Rows with errors count as recipients here; this is reached when nothing but blank rows
  // followed the header.
  if (file.Rows.empty()) {
    file.Problems.push_back("The file has a header row but no recipients");
    return file;
  }
  findDuplicates(file.Rows, file.Problems);
  if (!file.Problems.empty()) file.Rows.clear();
  return file;
}

ImportFile ReadImportFile(const std::filesystem::path& path, std::optional<std::size_t> groupColumn) {
  // Binary mode hands the bytes to the CSV reader without any newline translation.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw base::Error(base::Wrap("open import file", "cannot be read"));
  return ReadImportFile(in, groupColumn);
}

}  // namespace veridy::server
