#include "base/csv.h"

#include <gtest/gtest.h>

namespace veridy::base {
namespace {

TEST(Csv, FieldsAreQuotedAndNeutralisedOnlyWhenNeeded) {
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"", ""},
      {"Alice", "Alice"},
      {"Zoë Ørsted 山田", "Zoë Ørsted 山田"},  // UTF-8 passes untouched
      {"Smith, Jane", "\"Smith, Jane\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"two\r\nlines", "\"two\r\nlines\""},
      {"=1+2", "'=1+2"},
      {"+49 30 1234", "'+49 30 1234"},
      {"-2", "'-2"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\tx", "'\tx"},
      {"\rx", "\"'\rx\""},  // neutralised inside the quotes, so the apostrophe is part of the field
      {"=HYPERLINK(\"http://x\",\"y\")", "\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\""},
      {"a=b", "a=b"},  // only a leading sign starts a formula
      {"'quoted", "'quoted"},
      {"'=x", "''=x"},  // one more apostrophe, so that reading it back takes off only this one
      {"'", "'"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendCsvField(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(Csv, RecordsEndInCrlfWithEmptyFieldsKept) {
  std::string out;
  AppendCsvRecord(out, {"a", "", "b,c"});
  AppendCsvRecord(out, {"", "x"});
  EXPECT_EQ(out, "a,,\"b,c\"\r\n,x\r\n");
}

}  // namespace
}  // namespace veridy::base
