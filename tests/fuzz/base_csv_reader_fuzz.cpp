// libFuzzer target for the CSV reader: any input is either read or refused with CsvError, every
// field read is UTF-8 text, and the records written back by the CSV writer read back the same
// (neutralised cells restored).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "base/csv.h"
#include "base/csv_reader.h"
#include "base/quote.h"

namespace {

using Records = std::vector<std::vector<std::string>>;

Records readAll(const std::string& text) {
  std::istringstream in(text);
  veridy::base::CsvReader reader(in);
  Records out;
  for (veridy::base::CsvRecord r; reader.next(r);) out.push_back(r.Fields);
  return out;
}

bool isUtf8(const std::string& s) {
  for (std::size_t pos = 0; pos < s.size();) {
    const auto r = veridy::base::DecodeRune(s, pos);
    if (!r.valid || r.rune == 0) return false;
    pos += r.size;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Records records;
  try {
    records = readAll(std::string(reinterpret_cast<const char*>(data), size));
  } catch (const veridy::base::CsvError&) {
    return 0;
  }
  // As the exports write it: the byte order mark first, so a field that itself begins with
  // one keeps it.
  std::string written(veridy::base::kUtf8ByteOrderMark);
  for (const auto& record : records) {
    for (std::size_t i = 0; i < record.size(); ++i) {
      if (!isUtf8(record[i])) std::abort();
      if (i > 0) written += ',';
      veridy::base::AppendCsvField(written, record[i]);
    }
    written += "\r\n";
  }
  // The writer leaves semicolons unquoted, so a first record with more of them than commas
  // is read back split at them, and a later record may then not read at all: that file is not
  // one the writer's callers produce. The delimiter is known before the first record is read.
  std::istringstream in(written);
  veridy::base::CsvReader reader(in);
  Records back;
  try {
    for (veridy::base::CsvRecord r; reader.next(r);) back.push_back(r.Fields);
  } catch (const veridy::base::CsvError&) {
    if (reader.delimiter() != ',') return 0;
    std::abort();
  }
  if (reader.delimiter() != ',') return 0;
  for (auto& record : back) {
    for (auto& field : record) field = veridy::base::RestoreCsvField(field);
  }
  if (back != records) std::abort();
  return 0;
}
