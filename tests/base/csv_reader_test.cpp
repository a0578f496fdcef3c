/*
 * Feeds CSV text to the reader from memory and checks the records, the guessed delimiter, the line
 * numbers and the errors that come out. Input that cannot be read faithfully has to end in a
 * CsvError naming a line, not in damaged records. The last test joins the reader to the CSV
 * writer: cells are written, read and restored, and must equal what went in.
 */
#include "base/csv_reader.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/csv.h"

namespace veridy::base {
namespace {

using Records = std::vector<std::vector<std::string>>;

// Reads until next() returns false, copying the fields out because the same record is reused for
// each call. The delimiter is asked for after the reading, since the reader works it out from the
// input. A CsvError passes through to the caller.
Records readAll(const std::string& text, char* delimiter = nullptr) {
  std::istringstream in(text);
  CsvReader reader(in);
  Records out;
  CsvRecord r;
  while (reader.next(r)) out.push_back(r.Fields);
  if (delimiter != nullptr) *delimiter = reader.delimiter();
  return out;
}

// The delimiter is chosen by counting outside quotes. In "a;b;c",d;e the quoted semicolons do not
// count, which leaves one comma against one semicolon; the comma wins the tie and d;e stays one
// field.
TEST(CsvReader, ReadsWhatSpreadsheetsWrite) {
  const struct {
    const char* name;
    std::string in;
    Records out;
    char delimiter;
  } cases[] = {
      {"LF", "a,b\n1,2\n", {{"a", "b"}, {"1", "2"}}, ','},
      {"CRLF and no final break", "a,b\r\n1,2", {{"a", "b"}, {"1", "2"}}, ','},
      {"lone CR", "a,b\r1,2\r", {{"a", "b"}, {"1", "2"}}, ','},
      {"empty fields kept", "a,,c\n,,\n", {{"a", "", "c"}, {"", "", ""}}, ','},
      {"quoted delimiter, quote and breaks",
       "name,note\n\"Smith, Jane\",\"say \"\"hi\"\"\r\nnext\"\n",
       {{"name", "note"}, {"Smith, Jane", "say \"hi\"\r\nnext"}},
       ','},
      {"quote inside an unquoted field is text",
       "a,b\nO\"Neil,x\n",
       {{"a", "b"}, {"O\"Neil", "x"}},
       ','},
      {"semicolons from the header",
       "name;email\n\"Doe, J\";j@x.org\n",
       {{"name", "email"}, {"Doe, J", "j@x.org"}},
       ';'},
      {"commas win a tie and quoted ones do not count", "\"a;b;c\",d;e\n", {{"a;b;c", "d;e"}}, ','},
      {"BOM dropped", "\xEF\xBB\xBFname\nZoë\n", {{"name"}, {"Zoë"}}, ','},
      {"empty", "", {}, ','},
      {"BOM only", "\xEF\xBB\xBF", {}, ','},
      {"blank line is an empty record", "a\n\nb\n", {{"a"}, {""}, {"b"}}, ','},
  };
  for (const auto& c : cases) {
    // Starts at 0, which no case expects, so a delimiter that was never filled in would fail the
    // comparison.
    char delimiter = 0;
    EXPECT_EQ(readAll(c.in, &delimiter), c.out) << c.name;
    EXPECT_EQ(delimiter, c.delimiter) << c.name;
  }
}

TEST(CsvReader, RecordsKnowTheirLineAcrossQuotedBreaks) {
  std::istringstream in("h\n\"two\nlines\"\nthird\r\nfourth");
  CsvReader reader(in);
  std::vector<std::size_t> lines;
  for (CsvRecord r; reader.next(r);) lines.push_back(r.Line);
  EXPECT_EQ(lines, (std::vector<std::size_t>{1, 2, 4, 5}));
}

TEST(CsvReader, BrokenFilesAreRefusedNamingTheLine) {
  const struct {
    const char* name;
    std::string in;
    std::size_t line;
    const char* says;
  } cases[] = {
      {"Latin-1", "name\nok\nRen\xE9\n", 3, "Line 3 is not valid UTF-8 text"},
      {"bad byte inside a quoted break", "name\n\"a\nb\xFF\"\n", 3, "Line 3 is not valid UTF-8"},
      {"UTF-16 with BOM", "\xFF\xFEn\0a\0", 1, "UTF-16"},
      {"UTF-16 without BOM", std::string("n\0a\0m\0e\0", 8), 1, "Line 1 contains a NUL byte"},
      {"quote never closed", "name\nx\n\"open,\nmore\n", 3, "starts on line 3 is never closed"},
      {"text after closing quote", "name\n\"a\"b\n", 2, "Line 2 has text after the closing quote"},
  };
  for (const auto& c : cases) {
    try {
      readAll(c.in);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const CsvError& e) {
      EXPECT_EQ(e.line(), c.line) << c.name;
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos)
          << c.name << ": " << e.what();
      // The message must also offer a remedy: saving the file as CSV UTF-8, or writing quotes
      // doubled.
      const std::string what = e.what();
      EXPECT_TRUE(what.find("CSV UTF-8") != std::string::npos ||
                  what.find("doubled") != std::string::npos)
          << c.name << " does not say what to do: " << e.what();
    }
  }
}

// The reader fills its buffer in blocks; a field across a block boundary must come out whole.
TEST(CsvReader, LongFieldsAcrossBlocks) {
  // One field is quoted and the other is not, so both ways of reading a field are tried at this
  // length.
  const std::string big(200000, 'x');
  const Records got = readAll("a;b\n\"" + big + "\";" + big + "\n");
  ASSERT_EQ(got.size(), 2U);
  EXPECT_EQ(got[1], (std::vector<std::string>{big, big}));
}

// What the writer neutralised comes back as it was typed; everything else is left alone.
TEST(CsvReader, WriterAndReaderRoundTrip) {
  // The cells mix formula signs, apostrophes, quotes and breaks. For example "'=x" is written as
  // "''=x", and restoring takes off one apostrophe, while "'plain" is written unchanged and must
  // not lose its own.
  const std::vector<std::string> cells = {"=1+2",       "+49 30", "-5",  "@here", "\tx", "'=x",
                                          "''@y",       "'plain", "'",   "",      "a,b", "\"q\"",
                                          "two\nlines", "O'Neil", "Zoë", "===",   "'''"};
  std::string file;
  // Each cell is a record of its own. The empty cell becomes a blank line, which the reader
  // returns as one empty field, so back[i][0] exists for it too.
  for (const std::string& cell : cells) {
    AppendCsvField(file, cell);
    file += "\r\n";
  }
  const Records back = readAll(file);
  ASSERT_EQ(back.size(), cells.size());
  for (std::size_t i = 0; i < cells.size(); ++i) {
    EXPECT_EQ(RestoreCsvField(back[i][0]), cells[i]) << i;
  }
  // A cell typed with a leading apostrophe elsewhere keeps it unless a formula sign follows.
  EXPECT_EQ(RestoreCsvField("'quoted"), "'quoted");
  EXPECT_EQ(RestoreCsvField("'=SUM(A1)"), "=SUM(A1)");
  EXPECT_EQ(RestoreCsvField("=SUM(A1)"), "=SUM(A1)");
}

}  // namespace
}  // namespace veridy::base
