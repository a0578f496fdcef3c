/*
 * Pulls bytes from the stream through a block buffer and assembles them into one record per call
 * of next. The first call also checks the byte order mark and picks the delimiter by looking ahead
 * without consuming anything. Each finished field is checked as UTF-8 before it is stored or
 * counted as dropped. The line counter moves with the bytes consumed, so that errors can name the
 * line.
 */
#include "base/csv_reader.h"

#include <algorithm>
#include <string_view>

#include "base/quote.h"

namespace veridy::base {

namespace {

constexpr std::size_t kBlock = 64 * 1024;
constexpr std::string_view kSaveAsUtf8 = "save the file as \"CSV UTF-8\" and upload it again";

std::string lineText(std::size_t line) {
  return "Line " + std::to_string(line);
}

// Throws for the first byte of `field` that is not UTF-8 text, naming its line: the field
// started on `line` and may span several.
void checkText(std::string_view field, std::size_t line) {
  for (std::size_t pos = 0; pos < field.size();) {
    const unsigned char c = static_cast<unsigned char>(field[pos]);
    if (c < 0x80) {
      if (c == 0)
        throw CsvError(line, lineText(line) +
                                 " contains a NUL byte, so the file is not UTF-8 text: " +
                                 std::string(kSaveAsUtf8));
      if (c == '\n') ++line;
      ++pos;
      continue;
    }
    const DecodedRune r = DecodeRune(field, pos);
    if (!r.valid)
      throw CsvError(line,
                     lineText(line) + " is not valid UTF-8 text: " + std::string(kSaveAsUtf8));
    pos += r.size;
  }
}

}  // namespace

CsvReader::CsvReader(std::istream& in, CsvLimits limits) : in_(in), limits_(limits) {}

bool CsvReader::fill() {
  // Drops what was consumed, so the buffer holds unread bytes only. This moves them and resets
  // pos_: positions and views taken before a call do not hold after it.
  if (pos_ > 0) {
    buffer_.erase(0, pos_);
    pos_ = 0;
  }
  const std::size_t old = buffer_.size();
  buffer_.resize(old + kBlock);
  in_.read(buffer_.data() + old, static_cast<std::streamsize>(kBlock));
  buffer_.resize(old + static_cast<std::size_t>(in_.gcount()));
  return buffer_.size() > old;
}

int CsvReader::get() {
  if (pos_ == buffer_.size() && !fill()) return kEnd;
  // The cast keeps byte 0xFF at 255, apart from kEnd, which is -1.
  return static_cast<unsigned char>(buffer_[pos_++]);
}

int CsvReader::peek() {
  if (pos_ == buffer_.size() && !fill()) return kEnd;
  return static_cast<unsigned char>(buffer_[pos_]);
}

void CsvReader::start() {
  started_ = true;
  // Three bytes are needed to recognise the longest mark; a shorter input ends the loop when fill
  // finds nothing more.
  while (buffer_.size() - pos_ < 3 && fill()) {
  }
  const std::string_view head = std::string_view(buffer_).substr(pos_);
  if (head.starts_with("\xEF\xBB\xBF")) {
    pos_ += 3;
  } else if (head.starts_with("\xFF\xFE") || head.starts_with("\xFE\xFF")) {
    throw CsvError(1, "The file is UTF-16 text: " + std::string(kSaveAsUtf8));
  }
  detectDelimiter();
}

// Counts both candidates outside quotes up to the end of the first record.
void CsvReader::detectDelimiter() {
  std::size_t commas = 0;
  std::size_t semicolons = 0;
  bool quoted = false;
  for (std::size_t k = 0;; ++k) {
    // The offset k counts from pos_, so it stays right when fill moves the unread bytes to the
    // front. The whole first record stays buffered for next to read.
    if (pos_ + k == buffer_.size() && !fill()) break;
    const char c = buffer_[pos_ + k];
    if (c == '"') {
      // A doubled quote flips this twice and so leaves it unchanged.
      quoted = !quoted;
    } else if (!quoted && (c == '\n' || c == '\r')) {
      break;
    } else if (!quoted && c == ',') {
      ++commas;
    } else if (!quoted && c == ';') {
      ++semicolons;
    }
  }
  // A tie, a header with a single column included, gives the comma.
  delimiter_ = semicolons > commas ? ';' : ',';
}

bool CsvReader::next(CsvRecord& record) {
  if (!started_) start();
  record.Fields.clear();
  record.Cut.clear();
  record.Dropped = 0;
  // Tested before a record begins, so a line break at the very end adds no empty record. A blank
  // line in between is a record with one empty field.
  if (peek() == kEnd) return false;
  record.Line = line_;

  std::string field;
  bool cut = false;
  std::size_t fieldLine = line_;
  const auto append = [&](int c) {
    if (field.size() < limits_.FieldBytes) {
      field += static_cast<char>(c);
    } else {
      cut = true;
    }
  };
  const auto endField = [&] {
    if (cut) {
      // Back to where a character starts, so that the kept part is still UTF-8 text.
      std::size_t last = field.empty() ? 0 : field.size() - 1;
      while (last > 0 && (static_cast<unsigned char>(field[last]) & 0xC0) == 0x80) --last;
      // Removes the last character only if the limit split it: with a limit of 4, "abcé" is held
      // as "abc" and half of the "é", and becomes "abc".
      if (!field.empty() && !DecodeRune(field, last).valid) field.resize(last);
    }
    // Runs for dropped fields as well, but for a cut field it sees only the kept part.
    checkText(field, fieldLine);
    if (record.Fields.size() < limits_.Fields) {
      // The size before the push is the index this field is about to get.
      if (cut) record.Cut.push_back(record.Fields.size());
      record.Fields.push_back(std::move(field));
    } else {
      ++record.Dropped;
    }
    field.clear();
    cut = false;
    fieldLine = line_;
  };

  for (;;) {
    // At the start of a field.
    int c = get();
    if (c == '"') {
      for (;;) {
        c = get();
        if (c == kEnd) {
          throw CsvError(fieldLine, "The quoted cell that starts on line " +
                                        std::to_string(fieldLine) +
                                        " is never closed: a quote inside a cell must be doubled");
        }
        if (c == '"') {
          // Inside quotes, two quotes stand for one, so "a""b" yields a"b; a quote followed by
          // anything else closes the cell.
          if (peek() != '"') break;
          get();
        } else if (c == '\n') {
          ++line_;
        }
        append(c);
      }
      c = get();
      if (c != kEnd && c != delimiter_ && c != '\r' && c != '\n') {
        throw CsvError(line_, lineText(line_) +
                                  " has text after the closing quote of a cell: a quote inside a "
                                  "cell must be doubled");
      }
    } else {
      while (c != kEnd && c != delimiter_ && c != '\r' && c != '\n') {
        append(c);
        c = get();
      }
    }
    if (c == delimiter_) {
      endField();
      // The next pass always stores a field, so "a," at the end of the input gives two, the second
      // empty.
      continue;
    }
    endField();
    // CRLF is taken as one line end, so the line is counted once.
    if (c == '\r' && peek() == '\n') get();
    if (c != kEnd) ++line_;
    return true;
  }
}

}  // namespace veridy::base
