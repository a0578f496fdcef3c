#pragma once
// The record layer's statements are written once, in the SQL that SQLite reads. Most of them
// mean the same on PostgreSQL after a mechanical rewrite, done here once per statement text:
//
//   ?, ?N                  $n, $N (a bare ? takes the highest number so far plus one)
//   `name`                 "name"
//   INDEXED BY i, NOT INDEXED   dropped (SQLite's planner hints)
//   CROSS JOIN             JOIN (SQLite's join-order hint; both keep their ON)
//   LIKE                   ILIKE (SQLite's LIKE ignores the case of ASCII letters)
//   julianday(x)           CAST((x) AS timestamptz), for comparing stored times
//   group_concat(x, s)     string_agg(x, s)
//   ifnull(a, b)           COALESCE(a, b)
//
// Text inside string literals and comments is left alone. The few statements that need more
// than this carry a PostgreSQL text of their own (db::Sql).

#include <string>
#include <string_view>

namespace veridy::db {

std::string ToPostgres(std::string_view sqlite);

}  // namespace veridy::db
