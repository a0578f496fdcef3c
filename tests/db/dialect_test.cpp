#include "db/dialect.h"

#include <gtest/gtest.h>

namespace veridy::db {
namespace {

TEST(DialectTest, RewritesTheSQLiteFormsForPostgres) {
  const struct {
    const char* sqlite;
    const char* postgres;
  } cases[] = {
      {"SELECT a FROM t WHERE b = ? AND c = ?", "SELECT a FROM t WHERE b = $1 AND c = $2"},
      // A bare ? continues after the highest number so far, as SQLite numbers it.
      {"x = ?2 OR y = ?2 OR z = ?", "x = $2 OR y = $2 OR z = $3"},
      {"CREATE INDEX i ON `t`(`a`,`b`)", "CREATE INDEX i ON \"t\"(\"a\",\"b\")"},
      {"SELECT * FROM users INDEXED BY idx_users_active_name WHERE x",
       "SELECT * FROM users  WHERE x"},
      {"FROM documents d NOT INDEXED LEFT JOIN s", "FROM documents d  LEFT JOIN s"},
      {"a CROSS JOIN documents d ON d.id = a.d", "a JOIN documents d ON d.id = a.d"},
      {"name LIKE ?1 ESCAPE '\\' OR email NOT LIKE ?1",
       "name ILIKE $1 ESCAPE '\\' OR email NOT ILIKE $1"},
      {"julianday(a.due_at) < julianday(?)",
       "CAST((a.due_at) AS timestamptz) < CAST(($1) AS timestamptz)"},
      {"julianday(coalesce(a, b)) >= 0", "CAST((coalesce(a, b)) AS timestamptz) >= 0"},
      {"SELECT group_concat(v || '@' || w, ';')", "SELECT string_agg(v || '@' || w, ';')"},
      {"ifnull(x, 0)", "COALESCE(x, 0)"},
      // Literals, quoted names and comments stay as written.
      {"SELECT '?', 'it''s ? LIKE', \"a?\" -- ? LIKE\n, ?",
       "SELECT '?', 'it''s ? LIKE', \"a?\" -- ? LIKE\n, $1"},
      {"/* julianday(x) ? */ SELECT 1", "/* julianday(x) ? */ SELECT 1"},
      // Names that merely contain a keyword are left alone.
      {"SELECT likes, indexed_at, crossing FROM t", "SELECT likes, indexed_at, crossing FROM t"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToPostgres(c.sqlite), c.postgres) << c.sqlite;
}

}  // namespace
}  // namespace veridy::db
