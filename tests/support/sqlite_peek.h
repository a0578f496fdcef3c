#pragma once
// A look into the database file of a server that runs as another process, read only, so the
// test sees what that process committed without going through its code.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <string>

namespace veridy::testing {

// The single integer `query` answers; -1 (and a test failure) when it cannot be read.
inline std::int64_t PeekScalar(const std::string& databasePath, const std::string& query) {
  sqlite3* db = nullptr;
  std::int64_t value = -1;
  if (sqlite3_open_v2(databasePath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, query.c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      value = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  EXPECT_NE(value, -1) << "could not read " << databasePath << ": " << query;
  return value;
}

}  // namespace veridy::testing
