#pragma once
// Reading comma-separated values as spreadsheets save them (RFC 4180): a field may be quoted,
// and a quoted field may hold the delimiter, doubled quotes and line breaks. Spreadsheets set
// to a locale with a decimal comma save with semicolons instead, so the delimiter is taken
// from the first record (the header row): whichever of the two occurs more often outside
// quotes. Records end in CRLF, LF or a lone CR. The text must be UTF-8, with or without a
// byte order mark.
//
// The input is read in blocks, so a large file is never held whole in memory; with limits set,
// neither is a runaway cell or row: what lies beyond them is read past, and the record says so.

#include <cstddef>
#include <istream>
#include <string>
#include <vector>

#include "base/error.h"

namespace veridy::base {

// A file that cannot be read as CSV text: the message names the line and says what to do.
class CsvError final : public Error {
 public:
  CsvError(std::size_t line, const std::string& message) : Error(message), line_(line) {}
  std::size_t line() const noexcept { return line_; }

 private:
  std::size_t line_;
};

struct CsvRecord {
  std::size_t Line = 0;  // the line the record starts on, from 1
  std::vector<std::string> Fields;
  std::vector<std::size_t> Cut;  // the fields that were longer than the limit, kept up to it
  std::size_t Dropped = 0;       // fields past the limit on their number, not kept
};

struct CsvLimits {
  std::size_t FieldBytes = static_cast<std::size_t>(-1);
  std::size_t Fields = static_cast<std::size_t>(-1);
};

class CsvReader {
 public:
  // `in` must outlive the reader.
  explicit CsvReader(std::istream& in, CsvLimits limits = {});

  // Reads the next record into `record`; false at the end of the input. Throws CsvError for
  // a text that is not UTF-8 (UTF-16 included), a NUL byte, a quoted field never closed, or
  // text after a closing quote.
  bool next(CsvRecord& record);

  // ',' or ';', known once the first record has been read.
  char delimiter() const noexcept { return delimiter_; }

 private:
  static constexpr int kEnd = -1;

  bool fill();
  int get();
  int peek();
  void detectDelimiter();
  void start();

  std::istream& in_;
  std::string buffer_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  char delimiter_ = ',';
  CsvLimits limits_;
  bool started_ = false;
};

}  // namespace veridy::base
