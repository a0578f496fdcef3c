#pragma once
// Comma-separated values as spreadsheets read them (RFC 4180): fields separated by commas,
// records ended by CRLF, a field quoted when it holds a comma, a quote or a line break, and
// quotes inside doubled.
//
// Exported cells often hold text that people typed (names, user agents). A spreadsheet
// treats a cell beginning with =, +, - or @ as a formula, and some treat a leading tab or
// carriage return the same way, so such a cell gets a leading apostrophe: it then reads as
// the text it was. A cell that already begins with apostrophes before such a character gets
// one more, so that RestoreCsvField can always take exactly the one that was added.

#include <initializer_list>
#include <string>
#include <string_view>

namespace veridy::base {

// Appends one field, neutralised and quoted as needed, without a separator.
void AppendCsvField(std::string& out, std::string_view field);

// The cell as it was before AppendCsvField neutralised it: a file that went out as an export
// comes back unchanged. Any other cell is returned as it is.
std::string RestoreCsvField(std::string_view field);

// Appends one record: the fields separated by commas, then CRLF.
void AppendCsvRecord(std::string& out, std::initializer_list<std::string_view> fields);

// The byte order mark that tells spreadsheet programs the file is UTF-8.
inline constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";

}  // namespace veridy::base
