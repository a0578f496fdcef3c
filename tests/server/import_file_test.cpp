// Reading a recipients' import file: the header, each row under the user form's rules, and the
// problems that refuse a file as a whole.

#include "server/import_file.h"

#include <gtest/gtest.h>

#include <sstream>

namespace veridy::server {
namespace {

// Feeds import files written as strings to ReadImportFile and checks the two levels at which it
// can refuse. An entry in Problems rejects the file and leaves Rows empty, while a row's Error
// marks that row alone and the others are still read. The header row decides the separator and
// which column is which, and an optional column index picks an otherwise ignored column as the
// source of each row's group. Tests that index into Rows mostly assert first that there are no
// Problems or that the row count is right, since a refused file has no rows to index.
ImportFile read(const std::string& text) {
  std::istringstream in(text);
  return ReadImportFile(in);
}

// Puts one problem on each line, so a single search covers them all and a failure prints them
// readably.
std::string joined(const std::vector<std::string>& problems) {
  std::string out;
  for (const std::string& p : problems) out += p + "\n";
  return out;
}

// The header alone sets the rules for the file: it uses semicolons, so the comma in "Sales, Ops"
// separates groups and not cells. The byte order mark, the spaces around Groups and the letter
// case of EMAIL must not stop the columns from being recognised.
TEST(ImportFile, ReadsColumnsInAnyOrderAndCaseAsTyped) {
  const ImportFile f = read(
      "\xEF\xBB\xBF Groups ;EMAIL;Name\r\n"
      "\"Sales, Ops\";ann@example.org; Ann Lee \r\n"
      ";;\r\n"                                     // an empty row left by a spreadsheet
      "'=Finance;;'=HYPERLINK(\"x\")\r\n"          // neutralised by the export: restored
      "+Ops;\"Bob <BOB@example.org>\";=1+2\r\n");  // typed in a spreadsheet: kept as typed
  ASSERT_TRUE(f.Problems.empty()) << joined(f.Problems);
  // The Columns flags tell a column that is absent from one that is there with empty cells.
  EXPECT_FALSE(f.Columns.SlackHandle);
  EXPECT_FALSE(f.Columns.RocketChatUsername);
  EXPECT_TRUE(f.Columns.Groups);
  ASSERT_EQ(f.Rows.size(), 3U);

  EXPECT_EQ(f.Rows[0].Line, 2U);
  EXPECT_EQ(f.Rows[0].Fields.Name, "Ann Lee");
  EXPECT_EQ(f.Rows[0].Fields.Email, "ann@example.org");
  // Groups keep the order in which they were typed.
  EXPECT_EQ(f.Rows[0].Groups, (std::vector<std::string>{"Sales", "Ops"}));

  EXPECT_EQ(f.Rows[1].Line, 4U);
  // The apostrophe before the equals sign is taken off. The quotes inside stay, because the cell
  // does not begin with one.
  EXPECT_EQ(f.Rows[1].Fields.Name, "=HYPERLINK(\"x\")");
  // An empty address cell becomes no value, not an empty string.
  EXPECT_EQ(f.Rows[1].Fields.Email, std::nullopt);
  EXPECT_EQ(f.Rows[1].Groups, (std::vector<std::string>{"=Finance"}));

  EXPECT_EQ(f.Rows[2].Fields.Name, "=1+2");
  EXPECT_EQ(f.Rows[2].Groups, (std::vector<std::string>{"+Ops"}));
  for (const auto& r : f.Rows) EXPECT_EQ(r.Error, "") << r.Line;
}

TEST(ImportFile, RowErrorsAreTheUserFormsMessages) {
  const struct {
    std::string row;
    // The start of the expected message, or "" when the row must be accepted.
    std::string error;
  } cases[] = {
      {" ,a@example.org,,,", "Name is required"},
      {"Ann,not an address,,,", "Email address is not valid"},
      {"Ann,a@example.org,@ann,ann.rc,", ""},  // the form takes the @ off a Slack handle
      {"Ann,a@example.org,,,Sales\tTeam",
       "A group name cannot contain control characters: \"Sales\tTeam\""},
      {"Ann,a@example.org,,,\"" + std::string(101, 'g') + "\"",
       "A group name can have at most 100 characters"},
      {"Ann,a@example.org,,,,extra",
       "This row has a value in a column the header row does not name"},
      {"Ann,a@example.org",
       "This row has 2 cells, but the header row has 5 cells: every row needs a cell for each "
       "column, even an empty one"},
      {"Ann;a@example.org;;;",
       "This row is a single cell holding \";\": it was written with semicolons, but the header "
       "row separates its columns with commas"},
      {std::string(256, 'n') + ",a@example.org,,,", "Name can have at most 255 characters"},
      {"Ann\x1b[31m,a@example.org,,,",
       "Name cannot contain control characters such as line breaks"},
      {"\"Ann\r\nLee\",a@example.org,,,", "Name cannot contain control characters"},
      {"Ann\x7f,a@example.org,,,", "Name cannot contain control characters"},
      {"Ann\tLee,a@example.org,,,", ""},  // a tab is white space, not a control
      {[] {  // 255 two-byte characters: the limit counts characters, not bytes
         std::string name;
         // Each pass adds one character of two bytes, so the name is 510 bytes long and would fail
         // a limit of 255 bytes.
         for (int i = 0; i < 255; ++i) name += "\xC3\xA9";
         return name + ",a@example.org,,,";
       }(),
       ""},
      {"Ann," + std::string(250, 'a') + "@example.org,,,",
       "Email address can have at most 255 characters"},
      {"Ann,a@example.org,ann\a,,", "Slack handle cannot contain control characters"},
      {"Ann,a@example.org,," + std::string(256, 'r') + ",",
       "Rocket.Chat username can have at most 255 characters"},
      {"Ann,a@example.org,,,\"" + std::string(5000, 'g') + "\"",
       "The groups cell can have at most 4,096 bytes"},
  };
  for (const auto& c : cases) {
    // Every case runs under the same comma-separated header of five columns, which is why a
    // complete row has four commas.
    const ImportFile f =
        read("name,email,slack_handle,rocketchat_username,groups\n" + c.row + "\n");
    // However bad the row is, the file itself must not be refused.
    ASSERT_TRUE(f.Problems.empty()) << c.row << ": " << joined(f.Problems);
    ASSERT_EQ(f.Rows.size(), 1U);
    if (c.error.empty()) {
      EXPECT_EQ(f.Rows[0].Error, "") << c.row;
    } else {
      // Compares only the beginning, since some messages go on after the part given in the table.
      EXPECT_TRUE(f.Rows[0].Error.starts_with(c.error)) << c.row << ": " << f.Rows[0].Error;
    }
  }
  // The table checks only errors, so the stored handle is checked here: "@ann" is kept as "ann".
  EXPECT_EQ(read("name,email,slack_handle\nAnn,,@ann\n").Rows[0].Fields.SlackHandle, "ann");
}

TEST(ImportFile, ARunawayCellIsReadPastAndOnlyItsRowIsRefused) {
  // One address cell of 8 MiB, then an ordinary row: the first is refused without being kept,
  // the second reads as usual.
  const std::string huge(8 << 20, 'a');
  // The header separates with semicolons. The last row uses commas on purpose, to show that rows
  // after the huge cell still get their usual checks.
  const ImportFile f = read("name;email\nAnn;" + huge +
                            "@example.org\nBob;b@example.org\n"
                            "Cy,c@example.org\n");
  ASSERT_TRUE(f.Problems.empty()) << joined(f.Problems);
  ASSERT_EQ(f.Rows.size(), 3U);
  EXPECT_EQ(f.Rows[0].Error, "Email address can have at most 255 characters");
  EXPECT_EQ(f.Rows[0].Fields.Name, "Ann");
  // The refused address is left unset, while the name from the same row is kept so that the row
  // can be recognised.
  EXPECT_FALSE(f.Rows[0].Fields.Email);
  EXPECT_EQ(f.Rows[1].Error, "");
  EXPECT_EQ(f.Rows[1].Fields.Email, "b@example.org");
  // The 8 MiB row counts as one line, so the numbering after it stays right.
  EXPECT_EQ(f.Rows[2].Line, 4U);
  EXPECT_TRUE(
      f.Rows[2].Error.starts_with("This row is a single cell holding \",\": it was "
                                  "written with commas, but the header row separates "
                                  "its columns with semicolons"))
      << f.Rows[2].Error;
  // A runaway name is kept only as far as the preview shows it.
  const ImportFile g = read("name,email\n" + std::string(1 << 20, 'n') + ",\n");
  ASSERT_EQ(g.Rows.size(), 1U);
  EXPECT_EQ(g.Rows[0].Error, "Name can have at most 255 characters");
  // The first 100 characters of 1,048,576 are kept. This is a separate figure from the limit of
  // 255 that the error names.
  EXPECT_EQ(g.Rows[0].Fields.Name, std::string(100, 'n'));
}

TEST(ImportFile, WholeFileRefusalsSayWhatIsWrong) {
  std::string tooMany = "name,email\n";
  // Runs from 0 to 50000 inclusive, which makes 50,001 rows, one over the limit. Names and
  // addresses all differ, so no duplicate can be the reason for the refusal.
  for (int i = 0; i <= 50000; ++i)
    tooMany += "P" + std::to_string(i) + ",p" + std::to_string(i) + "@example.org\n";
  const struct {
    const char* name;
    std::string file;
    std::string says;
  } cases[] = {
      {"empty", "", "The file is empty"},
      {"only a byte order mark", "\xEF\xBB\xBF", "The file is empty"},
      {"header only", "name,email\r\n", "The file has a header row but no recipients"},
      {"missing column", "name,slack_handle\nAnn,ann\n", "The header row has no \"email\" column"},
      {"misspelt column", "name,emial\nAnn,a@example.org\n",
       "The header row names an unknown column \"emial\": did you mean email? The columns are "
       "name, email, slack_handle, rocketchat_username and groups"},
      {"column twice", "name,email,EMAIL\nAnn,a@example.org,b@example.org\n",
       "the column \"email\" twice"},
      {"Latin-1", "name,email\nRen\xE9,r@example.org\n", "Line 2 is not valid UTF-8 text"},
      {"same address in two letter cases",
       "name,email\nAnn,ann@example.org\nBob,b@example.org\nAnn B,\"Ann <ANN@Example.org>\"\n",
       "Lines 2 and 4 have the same email address \"ann@example.org\""},
      {"same name without an address", "name,email\nAnn,\nann,\n",
       "Lines 2 and 3 have no email address and the same name"},
      {"more than 50,000 rows", tooMany, "more than 50,000 rows"},
  };
  for (const auto& c : cases) {
    const ImportFile f = read(c.file);
    // A refused file yields no rows at all, even where some of its lines were fine by themselves.
    EXPECT_TRUE(f.Rows.empty()) << c.name;
    EXPECT_NE(joined(f.Problems).find(c.says), std::string::npos)
        << c.name << ": " << joined(f.Problems);
  }
}

// An HR export's other columns are ignored and listed; a near miss of a known column still
// refuses the file, naming the column it meant; a department-like name is never a near miss.
TEST(ImportFile, OtherColumnsAreIgnoredButNearMissesAreRefused) {
  const struct {
    std::string header;
    std::string meant;                 // the refusal's suggestion, "" when the file is read
    std::vector<std::string> ignored;  // as typed
    // Runs parallel to ignored, one flag for each column. The match is not on letters alone:
    // "Business Unit" counts as a group, but "community" does not, although it contains "unit".
    std::vector<bool> groupLike;
  } cases[] = {
      {"name,email,Department,Employee Number", "", {"Department", "Employee Number"}, {true, false}},
      {"name,email,emial", "email", {}, {}},
      {"nmae,email", "name", {}, {}},
      {"name,email,mail", "email", {}, {}},
      {"name,E-Mail", "email", {}, {}},
      {"name,email,Slack Handle", "slack_handle", {}, {}},
      {"name,email,rocket_chat_username", "rocketchat_username", {}, {}},
      {"name,email,grups", "groups", {}, {}},
      {"name,email,Group", "", {"Group"}, {true}},  // one group per row, not the groups list
      {"name,email,team", "", {"team"}, {true}},    // two letters from "name", but a team
      {"name,email,User Groups", "", {"User Groups"}, {true}},
      {"name,email,Business Unit,community", "", {"Business Unit", "community"}, {true, false}},
      {"name,email,phone,title,id", "", {"phone", "title", "id"}, {false, false, false}},
  };
  for (const auto& c : cases) {
    // This read serves the refused headers, where the header decides the result and the number of
    // cells in the row does not matter.
    const ImportFile f = read(c.header + "\nAnn,a@example.org,,\n");
    if (!c.meant.empty()) {
      EXPECT_TRUE(f.Rows.empty()) << c.header;
      // The question mark ends the match, so a longer suggestion that starts with the same word
      // would not pass.
      EXPECT_NE(joined(f.Problems).find("did you mean " + c.meant + "?"), std::string::npos)
          << c.header << ": " << joined(f.Problems);
      continue;
    }
    // The ignored cells are read past: the row is fine.
    const std::string file = c.header + "\nAnn,a@example.org" + std::string(c.ignored.size(), ',') + "\n";
    const ImportFile g = read(file);
    ASSERT_TRUE(g.Problems.empty()) << c.header << ": " << joined(g.Problems);
    // Asserted, not just expected, because the loop below indexes Ignored by the expected size.
    ASSERT_EQ(g.Ignored.size(), c.ignored.size()) << c.header;
    for (std::size_t i = 0; i < c.ignored.size(); ++i) {
      EXPECT_EQ(g.Ignored[i].Header, c.ignored[i]) << c.header;
      EXPECT_EQ(g.Ignored[i].LooksLikeGroup, c.groupLike[i]) << c.header << " " << c.ignored[i];
    }
    ASSERT_EQ(g.Rows.size(), 1U);
    EXPECT_EQ(g.Rows[0].Error, "") << c.header;
  }
}

TEST(ImportFile, AMappedColumnNamesEachRowsGroup) {
  const std::string text =
      "name,department,email,employee_id\n"
      "Ann, Sales ,ann@example.org,17\n"
      "Bob,,bob@example.org,18\n"
      "Cy,\"North, South\",cy@example.org,19\n";
  std::istringstream in(text);
  // The index counts from 0, so 1 is the department column.
  const ImportFile f = ReadImportFile(in, 1);
  ASSERT_TRUE(f.Problems.empty()) << joined(f.Problems);
  EXPECT_EQ(f.GroupColumn, 1U);
  ASSERT_EQ(f.Rows.size(), 3U);
  EXPECT_EQ(f.Rows[0].MappedGroup, "Sales");
  // An empty cell means no group for that person and is not an error.
  EXPECT_EQ(f.Rows[1].MappedGroup, "");
  EXPECT_EQ(f.Rows[1].Error, "");
  // A mapped cell holds a single group name, so its comma is an error here, whereas the groups
  // column splits at commas.
  EXPECT_EQ(f.Rows[2].Error, "A group name cannot contain a comma: \"North, South\"");
  // Mapping a column does not make it the groups column; the two are reported separately.
  EXPECT_FALSE(f.Columns.Groups);

  // Not an ignored column (a known one, or none at all): nothing is mapped.
  for (const std::size_t column : {std::size_t{0}, std::size_t{2}, std::size_t{9}}) {
    // A fresh stream is needed for each pass because reading uses up the previous one.
    std::istringstream again(text);
    const ImportFile g = ReadImportFile(again, column);
    // An unusable index leaves GroupColumn unset and the file is still read, so the caller can
    // tell from this field whether the mapping took effect.
    EXPECT_FALSE(g.GroupColumn) << column;
    EXPECT_EQ(g.Rows[0].MappedGroup, "") << column;
  }
}

// The accepting side of the row limit: exactly 50,000 rows pass, and the header is not counted.
// Together with the refusal of 50,001 rows above, this pins the boundary from both sides.
TEST(ImportFile, FiftyThousandRowsAreAccepted) {
  std::string file = "name,email\n";
  for (int i = 0; i < 50000; ++i)
    file += "P" + std::to_string(i) + ",p" + std::to_string(i) + "@example.org\n";
  const ImportFile f = read(file);
  EXPECT_TRUE(f.Problems.empty()) << joined(f.Problems);
  EXPECT_EQ(f.Rows.size(), 50000U);
}

}  // namespace
}  // namespace veridy::server
