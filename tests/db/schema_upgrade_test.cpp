// Every schema the project has shipped, as that release's own code created it (the fixtures come
// from tests/fixtures/make-schema-fixtures), upgrades to the current one with every row kept; a
// database from a newer release is refused untouched.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/log.h"
#include "db/migrate.h"
#include "support/tempdir.h"

namespace veridy::db {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr const char* kTables[] = {
    "admins",      "users",           "documents",         "assignments",
    "access_logs", "acknowledgments", "notification_logs", "settings"};

std::shared_ptr<Database> openIn(const TempDir& dir) {
  config::Config cfg;
  cfg.DataDir = dir.file("data");
  return Open(cfg);
}

// SQLite keeps a column added later as ", `name` type" where a new table has ",`name` type";
// the definitions are the same, so the dump reads both the same way.
std::string schemaDump(Connection& c) {
  std::string out;
  c.each("SELECT type, name, sql FROM sqlite_master ORDER BY type, name", [&](const Row& r) {
    std::string sql = r.optText(2).value_or("");
    for (std::size_t at = sql.find(", `"); at != std::string::npos; at = sql.find(", `", at)) sql.erase(at + 1, 1);
    out += r.text(0) + " " + r.text(1) + " " + sql + "\n";
  });
  return out;
}

// Every row of the table, every column (or the first `columns`) as text, in key order.
std::vector<std::string> rows(Connection& c, const std::string& table, int columns = 1000) {
  std::vector<std::string> out;
  std::vector<std::string> names;
  c.each("SELECT name FROM pragma_table_info(?) ORDER BY cid",
         [&](const Row& r) { names.push_back(r.text(0)); }, table);
  if (names.empty()) return {"cannot read " + table};
  if (static_cast<int>(names.size()) > columns) names.resize(static_cast<std::size_t>(columns));
  std::string list;
  for (const std::string& n : names) list += (list.empty() ? "" : ", ") + ("\"" + n + "\"");
  c.each("SELECT " + list + " FROM " + table + " ORDER BY 1", [&](const Row& r) {
    std::string row;
    for (std::size_t i = 0; i < names.size(); ++i) {
      row += r.optText(static_cast<int>(i)).value_or("NULL") + "|";
    }
    out.push_back(row);
  });
  return out;
}

std::vector<fs::path> fixtures() {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(VERIDY_SCHEMA_FIXTURES)) {
    if (e.path().extension() == ".db") out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Log lines written while the object lives.
class CapturedLog {
 public:
  CapturedLog() : previous_(log::Default()) {
    log::SetDefault(std::make_shared<log::Logger>([this](std::string_view line) { text += line; }));
  }
  ~CapturedLog() { log::SetDefault(previous_); }
  std::string text;

 private:
  std::shared_ptr<log::Logger> previous_;
};

TEST(SchemaUpgrade, EveryShippedSchemaUpgradesWithItsRowsIntact) {
  const std::vector<fs::path> shipped = fixtures();
  ASSERT_GE(shipped.size(), 3u) << "run tests/fixtures/make-schema-fixtures";
  TempDir fresh;
  std::string current;
  {
    CapturedLog log;
    auto database = openIn(fresh);
    Automigrate(*database);
    current = schemaDump(*database->acquire());
    EXPECT_EQ(log.text.find("-backup"), std::string::npos) << "a new database needs no backup";
  }

  for (const fs::path& fixture : shipped) {
    SCOPED_TRACE(fixture.filename().string());
    TempDir dir;
    fs::create_directories(dir.file("data"));
    fs::copy_file(fixture, dir.file("data/veridy.db"));
    auto database = openIn(dir);
    std::map<std::string, std::vector<std::string>> before;
    std::map<std::string, int> columns;  // later columns are new, and empty
    {
      auto c = database->acquire();
      EXPECT_EQ(SchemaVersion(*c), 0);
      for (const char* table : kTables) {
        before[table] = rows(*c, table);
        columns[table] = static_cast<int>(c->scalar("SELECT count(*) FROM pragma_table_info(?)", std::string(table)));
      }
      EXPECT_FALSE(before["acknowledgments"].empty());
    }
    {
      CapturedLog log;
      Automigrate(*database);
      EXPECT_NE(log.text.find("keep a backup taken before (veridy -backup)"), std::string::npos)
          << log.text;
    }
    auto c = database->acquire();
    EXPECT_EQ(SchemaVersion(*c), kSchemaVersion);
    EXPECT_EQ(schemaDump(*c), current);
    for (const char* table : kTables) EXPECT_EQ(rows(*c, table, columns[table]), before[table]) << table;
    // The safety rules: Ann acknowledged, Bob opened, archived Cy is not counted; two sent.
    EXPECT_EQ(rows(*c, "document_summaries").front().substr(37), "2|1|1|2|");
    EXPECT_EQ(rows(*c, "pragma_integrity_check"), std::vector<std::string>{"ok|"});
    EXPECT_TRUE(rows(*c, "pragma_foreign_key_check").empty());

    // Upgraded once: the next start has nothing to say.
    CapturedLog again;
    Automigrate(*database);
    EXPECT_EQ(again.text.find("-backup"), std::string::npos);
  }
}

TEST(SchemaUpgrade, ADatabaseFromANewerReleaseIsRefusedUntouched) {
  TempDir dir;
  auto database = openIn(dir);
  Automigrate(*database);
  database->acquire()->execScript("PRAGMA user_version = " + std::to_string(kSchemaVersion + 1) +
                                  "; DROP INDEX idx_users_active_name");
  const std::string before = schemaDump(*database->acquire());
  try {
    Automigrate(*database);
    ADD_FAILURE() << "a newer schema was accepted";
  } catch (const NewerSchema& e) {
    EXPECT_EQ(e.found(), kSchemaVersion + 1);
    EXPECT_NE(std::string(e.what()).find("written by a newer release of Veridy"),
              std::string::npos);
  }
  EXPECT_EQ(schemaDump(*database->acquire()), before);
  EXPECT_EQ(SchemaVersion(*database->acquire()), kSchemaVersion + 1);
}

}  // namespace
}  // namespace veridy::db
