/*
 * Writes fields and records by appending to the caller's string, and undoes the apostrophe on a
 * cell that comes back. Writing and restoring share one test for formula-like cells, which is what
 * makes them exact inverses.
 */
#include "base/csv.h"

namespace veridy::base {

namespace {

bool startsFormula(std::string_view field) {
  // Leading apostrophes are skipped, so "'=1" counts too: it goes out as "''=1" and is restored to
  // "'=1".
  const std::size_t first = field.find_first_not_of('\'');
  if (first == std::string_view::npos) return false;
  switch (field[first]) {
    case '=':
    case '+':
    case '-':
    case '@':
    case '\t':
    case '\r':
      return true;
    default:
      return false;
  }
}

}  // namespace

void AppendCsvField(std::string& out, std::string_view field) {
  const bool neutralise = startsFormula(field);
  const bool quote = field.find_first_of(",\"\r\n") != std::string_view::npos;
  if (quote) out += '"';
  if (neutralise) out += '\'';
  for (const char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  if (quote) out += '"';
}

std::string RestoreCsvField(std::string_view field) {
  if (field.starts_with('\'') && startsFormula(field.substr(1))) field.remove_prefix(1);
  return std::string(field);
}

void AppendCsvRecord(std::string& out, std::initializer_list<std::string_view> fields) {
  bool first = true;
  for (const std::string_view f : fields) {
    if (!first) out += ',';
    first = false;
    AppendCsvField(out, f);
  }
  out += "\r\n";
}

}  // namespace veridy::base
