#include "db/migrate.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/tempdir.h"

namespace veridy::db {
namespace {

using testing::TempDir;

// Opens without migrating, so the caller decides what the first Automigrate finds. The directory
// must outlive the returned handle, which is why tests declare it first.
std::shared_ptr<Database> openIn(const TempDir& dir) {
  config::Config cfg;
  cfg.DataDir = dir.file("data");
  return Open(cfg);
}

// Leaves out names starting with sqlite_, such as the automatic indexes SQLite makes behind a
// primary key. The type is bound after the callback because statement arguments come last.
std::set<std::string> names(Connection& c, const char* type) {
  std::set<std::string> out;
  c.each("SELECT name FROM sqlite_master WHERE type = ? AND name NOT LIKE 'sqlite_%'",
         [&](const Row& r) { out.insert(r.text(0)); }, type);
  return out;
}

// Ordered by type and name, so two dumps are equal exactly when the objects and their SQL text
// are, whatever order they were created in.
std::string schemaDump(Connection& c) {
  std::string out;
  c.each("SELECT type, name, sql FROM sqlite_master ORDER BY type, name",
         [&](const Row& r) { out += r.text(0) + " " + r.text(1) + " " + r.text(2) + "\n"; });
  return out;
}

TEST(Automigrate, CreatesTheTablesIndexesAndForeignKeys) {
  TempDir dir;
  auto database = openIn(dir);
  Automigrate(*database);
  auto c = database->acquire();

  // Compares the whole set, so a leftover working table fails the test as surely as a missing one.
  // A new table has to be added here.
  EXPECT_EQ(names(*c, "table"),
            (std::set<std::string>{"admins", "users", "documents", "assignments", "access_logs",
                                   "acknowledgments", "notification_logs", "settings",
                                   "document_summaries", "audit_chain", "outbox", "groups",
                                   "user_groups", "document_groups", "document_versions",
                                   "superseded_access_logs", "superseded_acknowledgments",
                                   "chat_posts", "file_openings"}));
  // Exact as well: an index dropped from the schema but not from the database would show up here.
  EXPECT_EQ(names(*c, "index"), (std::set<std::string>{"idx_admins_email",
                                                       "idx_users_deleted_at",
                                                       "idx_users_active_name",
                                                       "idx_users_active_email_fold",
                                                       "idx_documents_deleted_at",
                                                       "idx_documents_link_slug_active",
                                                       "asg_user_doc",
                                                       "idx_assignments_user_id",
                                                       "idx_assignments_join_notice",
                                                       "idx_assignments_due",
                                                       "acc_user_doc",
                                                       "idx_access_logs_user_id",
                                                       "idx_access_logs_accessed_at",
                                                       "ack_user_doc",
                                                       "idx_acknowledgments_acknowledged_at",
                                                       "idx_notification_logs_document_id",
                                                       "idx_notification_logs_user_id",
                                                       "idx_notification_logs_sent_at",
                                                       "idx_notification_logs_run",
                                                       "idx_chat_posts_document_id",
                                                       "idx_chat_posts_run",
                                                       "idx_chat_posts_unmentioned",
                                                       "idx_outbox_due",
                                                       "idx_outbox_document_id",
                                                       "idx_outbox_run",
                                                       "idx_outbox_user_id",
                                                       "idx_outbox_created_at",
                                                       "idx_file_openings_pair",
                                                       "idx_file_openings_user_id",
                                                       "idx_groups_name_key",
                                                       "idx_user_groups_pair",
                                                       "idx_user_groups_user_id",
                                                       "idx_document_groups_pair",
                                                       "idx_document_groups_group_id",
                                                       "idx_document_versions_version",
                                                       "idx_superseded_access_logs_pair",
                                                       "idx_superseded_access_logs_user_id",
                                                       "idx_superseded_acknowledgments_pair",
                                                       "idx_superseded_acknowledgments_user_id"}));

  // Unique indexes, by name.
  std::set<std::string> unique;
  // Origin 'c' keeps the indexes made by CREATE INDEX and skips those SQLite adds for primary keys
  // and UNIQUE constraints.
  for (const char* t : {"admins", "documents", "assignments", "acknowledgments"}) {
    c->each("SELECT name, \"unique\", partial FROM pragma_index_list(?) WHERE origin = 'c'",
            [&](const Row& r) {
              // A partial index gets a suffix, so one that lost its WHERE clause no longer matches
              // although its name is unchanged.
              if (r.int64(1) != 0) unique.insert(r.text(0) + (r.int64(2) ? " partial" : ""));
            },
            t);
  }
  // The slug index has to be partial so that an archived document does not block its slug for a
  // new one.
  EXPECT_EQ(unique, (std::set<std::string>{"idx_admins_email", "idx_documents_link_slug_active partial",
                                           "asg_user_doc", "ack_user_doc"}));

  // Foreign keys: (child, column) -> (parent, on delete), and their names in the table text.
  std::map<std::string, std::string> fks;
  for (const char* t : {"assignments", "access_logs", "acknowledgments", "notification_logs",
                        "outbox", "chat_posts"}) {
    // Builds entries such as "assignments.user_id" -> "users NO ACTION". The column names are
    // quoted because from and table are SQL keywords.
    c->each("SELECT \"from\", \"table\", on_delete FROM pragma_foreign_key_list(?)",
            [&](const Row& r) { fks[std::string(t) + "." + r.text(0)] = r.text(1) + " " + r.text(2); },
            t);
  }
  // Deleting a document takes its rows in these six tables along. Deleting a user does so for
  // notifications and the outbox, while assignments, access logs and acknowledgments refuse it as
  // long as they refer to the user.
  EXPECT_EQ(fks, (std::map<std::string, std::string>{
                     {"assignments.document_id", "documents CASCADE"},
                     {"assignments.user_id", "users NO ACTION"},
                     {"access_logs.document_id", "documents CASCADE"},
                     {"access_logs.user_id", "users NO ACTION"},
                     {"acknowledgments.document_id", "documents CASCADE"},
                     {"acknowledgments.user_id", "users NO ACTION"},
                     {"notification_logs.document_id", "documents CASCADE"},
                     {"notification_logs.user_id", "users CASCADE"},
                     {"outbox.document_id", "documents CASCADE"},
                     {"outbox.user_id", "users CASCADE"},
                     {"chat_posts.document_id", "documents CASCADE"}}));
  const std::string dump = schemaDump(*c);
  for (const char* name : {"fk_documents_assignments", "fk_users_assignments", "fk_documents_access_logs",
                           "fk_users_access_logs", "fk_documents_acknowledgments",
                           "fk_users_acknowledgments", "fk_notification_logs_document",
                           "fk_notification_logs_user"}) {
    EXPECT_NE(dump.find(std::string("CONSTRAINT `") + name + "`"), std::string::npos) << name;
  }

  // Column types and nullability as declared.
  std::map<std::string, std::string> cols;
  // notnull is quoted because it is an SQLite keyword. A nonzero flag appends " NOT NULL" to the
  // declared type, so document_id reads "char(36) NOT NULL".
  c->each("SELECT name, type, \"notnull\" FROM pragma_table_info('acknowledgments')",
          [&](const Row& r) { cols[r.text(0)] = r.text(1) + (r.int64(2) ? " NOT NULL" : ""); });
  EXPECT_EQ(cols, (std::map<std::string, std::string>{{"id", "char(36)"},
                                                      {"created_at", "datetime"},
                                                      {"updated_at", "datetime"},
                                                      {"document_id", "char(36) NOT NULL"},
                                                      {"user_id", "char(36) NOT NULL"},
                                                      {"acknowledged_at", "datetime NOT NULL"},
                                                      {"ip", "TEXT"},
                                                      {"user_agent", "TEXT"},
                                                      {"content_sha256", "TEXT"},
                                                      {"chain_seq", "INTEGER"},
                                                      {"version", "INTEGER NOT NULL"}}));
  // The chain's position is the table's row id: appending reads the head from its end.
  EXPECT_EQ(c->scalar("SELECT count(*) FROM pragma_table_info('audit_chain') WHERE name = 'seq' AND pk = 1 "
                      "AND upper(type) = 'INTEGER'"),
            1);
}

TEST(Automigrate, SecondRunChangesNothing) {
  TempDir dir;
  auto database = openIn(dir);
  Automigrate(*database);
  // The lease is a temporary and returns to the pool at the end of the statement, before the
  // second migration starts.
  const std::string before = schemaDump(*database->acquire());
  Automigrate(*database);
  // Compares the SQL text too, so a table rebuilt with the same name but different wording is
  // noticed.
  EXPECT_EQ(schemaDump(*database->acquire()), before);
}

TEST(Automigrate, UpgradesAnOlderDatabaseKeepingItsRows) {
  TempDir dir;
  auto database = openIn(dir);
  {
    // The block gives the connection back before the migration, which may need to rebuild tables.
    auto c = database->acquire();
    // An older schema: no force_password_reset, no rocket_chat_username, the old slug index over
    // every document, and assignments without foreign keys.
    c->execScript(
        "CREATE TABLE admins (id char(36), created_at datetime, updated_at datetime, email text NOT "
        "NULL, password_hash text NOT NULL, PRIMARY KEY (id));"
        "INSERT INTO admins (id, email, password_hash) VALUES ('a1', 'old@example.org', 'h');"
        "CREATE TABLE users (id char(36), created_at datetime, updated_at datetime, name text NOT "
        "NULL, email text, slack_handle text, deleted_at datetime, PRIMARY KEY (id));"
        "INSERT INTO users (id, name) VALUES ('u1', 'Ann');"
        "CREATE TABLE documents (id char(36), created_at datetime, updated_at datetime, "
        "friendly_name text NOT NULL, type text NOT NULL, link_slug text NOT NULL, link_target "
        "text, uploaded_path text, original_filename text, mime_type text, deleted_at datetime, "
        "PRIMARY KEY (id));"
        "CREATE UNIQUE INDEX idx_documents_link_slug ON documents(link_slug);"
        "INSERT INTO documents (id, friendly_name, type, link_slug, deleted_at) VALUES ('d1', "
        "'Old', 'link', 'policy', '2024-01-01 00:00:00+00:00');"
        "CREATE TABLE assignments (id char(36), created_at datetime, updated_at datetime, "
        "document_id char(36) NOT NULL, user_id char(36) NOT NULL, PRIMARY KEY (id));"
        "INSERT INTO assignments (id, document_id, user_id) VALUES ('x1', 'd1', 'u1');");
  }
  Automigrate(*database);
  auto c = database->acquire();
  // The row was written before the column existed, so it must read 0 and not NULL.
  EXPECT_EQ(c->scalar("SELECT force_password_reset FROM admins WHERE id = 'a1'"), 0);
  EXPECT_EQ(c->scalar("SELECT count(*) FROM pragma_table_info('users') WHERE name = "
                      "'rocket_chat_username'"),
            1);
  // SQLite cannot add a foreign key to an existing column, so the table has to be rebuilt and its
  // rows copied. The surviving row and the two keys check both halves of that.
  EXPECT_EQ(c->scalar("SELECT count(*) FROM assignments WHERE id = 'x1'"), 1);
  EXPECT_EQ(c->scalar("SELECT count(*) FROM pragma_foreign_key_list('assignments')"), 2);
  // This index covered archived documents too. Left in place, it would refuse the new 'policy'
  // document inserted below.
  EXPECT_EQ(c->scalar("SELECT count(*) FROM sqlite_master WHERE name = 'idx_documents_link_slug'"), 0);
  EXPECT_EQ(c->scalar("SELECT count(*) FROM sqlite_master WHERE name = 'asg_user_doc'"), 1);

  // The archived document and a new active one may share the slug; two active ones may not.
  c->exec("INSERT INTO documents (id, friendly_name, type, link_slug) VALUES ('d2', 'New', 'link', 'policy')");
  // d2 and d3 are both active and share 'policy', so the partial index applies. d1 stays outside
  // it because its deleted_at is set.
  EXPECT_THROW(c->exec("INSERT INTO documents (id, friendly_name, type, link_slug) VALUES ('d3', "
                       "'Dup', 'link', 'policy')"),
               Error);
  // Foreign keys are in force again after the rebuild.
  EXPECT_EQ(c->scalar("PRAGMA foreign_keys"), 1);
  // The user exists and the document does not, so the document key is the one refusing the row.
  EXPECT_THROW(c->exec("INSERT INTO assignments (id, document_id, user_id) VALUES ('x2', 'nope', 'u1')"),
               Error);
  // The rebuilt table kept its counters' triggers, and its rows are counted.
  EXPECT_EQ(c->scalar("SELECT assigned FROM document_summaries WHERE document_id = 'd1'"), 1);
  // Foreign keys are enforced again, so the user has to exist before the assignment can name it.
  c->exec("INSERT INTO users (id, name) VALUES ('u2', 'Bo')");
  c->exec("INSERT INTO assignments (id, document_id, user_id) VALUES ('x3', 'd1', 'u2')");
  // No migration runs between the two counts: a trigger on the rebuilt table must have raised 1 to
  // 2.
  EXPECT_EQ(c->scalar("SELECT assigned FROM document_summaries WHERE document_id = 'd1'"), 2);
}

// A database written before the counters existed: one document with an acknowledged, a viewed,
// an untouched and an archived acknowledged recipient, and two notifications.
void seedWithoutCounters(Database& database) {
  // Migrates first, so the tables have their present columns, and takes the counters away
  // afterwards. No version number is reset, so the next Automigrate must notice the missing pieces
  // by itself.
  Automigrate(database);
  auto c = database.acquire();
  // u1 has opened and acknowledged, u2 has opened twice, u3 has done nothing, and the archived u4
  // has acknowledged and been notified.
  c->execScript(
      "INSERT INTO documents (id, friendly_name, type, link_slug) VALUES ('d1', 'D', 'link', 'd');"
      "INSERT INTO users (id, name, deleted_at) VALUES ('u1', 'A', NULL), ('u2', 'B', NULL), "
      "('u3', 'C', NULL), ('u4', 'D', '2024-01-01 00:00:00+00:00');"
      "INSERT INTO assignments (id, document_id, user_id) VALUES ('a1', 'd1', 'u1'), "
      "('a2', 'd1', 'u2'), ('a3', 'd1', 'u3'), ('a4', 'd1', 'u4');"
      "INSERT INTO access_logs (id, document_id, user_id, ip, user_agent) VALUES "
      "('l1', 'd1', 'u1', '', ''), ('l2', 'd1', 'u2', '', ''), ('l3', 'd1', 'u2', '', '');"
      "INSERT INTO acknowledgments (id, document_id, user_id, acknowledged_at) VALUES "
      "('k1', 'd1', 'u1', ''), ('k4', 'd1', 'u4', '');"
      "INSERT INTO notification_logs (id, document_id, user_id, channel) VALUES "
      "('n1', 'd1', 'u1', 'email'), ('n2', 'd1', 'u4', 'email');");
  // Names are collected first and dropped later, because the schema should not change under a
  // statement that is still reading it.
  std::vector<std::string> triggers;
  c->each("SELECT name FROM sqlite_master WHERE type = 'trigger'",
          [&](const Row& r) { triggers.push_back(r.text(0)); });
  for (const std::string& t : triggers) c->execScript("DROP TRIGGER " + t);
  // The triggers go first: one left behind would keep writing to a table that no longer exists.
  c->execScript("DROP TABLE document_summaries");
}

// One line per document: assigned, green, yellow, sent. The query has no ORDER BY, so a test with
// several documents would need one before comparing strings.
std::string counters(Connection& c) {
  std::string out;
  c.each("SELECT document_id, assigned, green, yellow, sent FROM document_summaries",
         [&](const Row& r) {
           out += r.text(0) + " " + std::to_string(r.int64(1)) + " " + std::to_string(r.int64(2)) +
                  " " + std::to_string(r.int64(3)) + " " + std::to_string(r.int64(4)) + "\n";
         });
  return out;
}

TEST(Automigrate, FillsTheDocumentCountersOfAnOlderDatabaseOnceAndThenWritesNothing) {
  TempDir dir;
  auto database = openIn(dir);
  seedWithoutCounters(*database);

  // Expected below: 3 assigned (u1, u2, u3), 1 green, 1 yellow and 2 sent. Unlike the other
  // counters, sent includes the archived u4.
  Automigrate(*database);
  // Stays leased through the later migrations, so those work on another connection and this one
  // must pick up their changes.
  auto c = database->acquire();
  // Archived u4 is not counted; u1 is green only, u2 yellow once however often they opened.
  EXPECT_EQ(counters(*c), "d1 3 1 1 2\n");

  // A second run leaves every row alone.
  c->execScript(
      "CREATE TABLE writes (n integer);"
      "CREATE TRIGGER w1 AFTER INSERT ON document_summaries BEGIN INSERT INTO writes VALUES (1); END;"
      "CREATE TRIGGER w2 AFTER UPDATE ON document_summaries BEGIN INSERT INTO writes VALUES (2); END;"
      "CREATE TRIGGER w3 AFTER DELETE ON document_summaries BEGIN INSERT INTO writes VALUES (3); END;");
  // The three triggers above log each insert, update and delete on the counters. Even a rewrite
  // with equal values would leave a trace, which comparing the totals could not show.
  Automigrate(*database);
  EXPECT_EQ(c->scalar("SELECT count(*) FROM writes"), 0);
  EXPECT_EQ(counters(*c), "d1 3 1 1 2\n");

  // A lost trigger is put back and the counters recounted, since rows written without it were
  // not counted.
  c->execScript("DROP TRIGGER summaries_acknowledgments_insert;"
                "INSERT INTO acknowledgments (id, document_id, user_id, acknowledged_at) VALUES "
                "('k2', 'd1', 'u2', '');");
  Automigrate(*database);
  // u2's acknowledgment went in while the trigger was missing. The recount moves u2 from yellow to
  // green: 1 and 1 become 2 and 0, while assigned and sent stay at 3 and 2.
  EXPECT_EQ(counters(*c), "d1 3 2 0 2\n");
}

// Schema 5 recorded every accepted chat post as a delivery to its recipient, mentioned or not.
// Those rows stay what they were written as: the counters and every row are unchanged, the
// chat posts start empty, and a message queued before the upgrade names nobody else.
TEST(Automigrate, TheNotificationLogOfSchemaFiveKeepsItsMeaning) {
  TempDir dir;
  auto database = openIn(dir);
  Automigrate(*database);
  auto c = database->acquire();
  // The shape is taken back to version 5 before the rows go in, so they are written as that schema
  // would hold them. The counter triggers are still installed, so these inserts are counted as
  // they happen.
  c->execScript(
      "DROP TABLE chat_posts; ALTER TABLE outbox DROP COLUMN mentions; PRAGMA user_version = 5;"
      "INSERT INTO documents (id, friendly_name, type, link_slug) VALUES ('d1', 'D', 'link', 'd');"
      "INSERT INTO users (id, name, slack_handle) VALUES ('u1', 'Ann', 'U1'), ('u2', 'Bob', NULL);"
      "INSERT INTO assignments (id, document_id, user_id) VALUES ('a1', 'd1', 'u1'), "
      "('a2', 'd1', 'u2');"
      "INSERT INTO notification_logs (id, document_id, user_id, channel, run_id) VALUES "
      "('n1', 'd1', 'u1', 'slack', 'r1'), ('n2', 'd1', 'u2', 'slack', 'r1'), "
      "('n3', 'd1', 'u2', 'email', 'r1');"
      "INSERT INTO outbox (id, kind, document_id, user_id, channel, recipient_name, subject, body, "
      "html_body, chat_text, status, attempts, next_attempt_at) VALUES ('o1', 'notification', 'd1', "
      "'u2', 'slack', 'Bob', 'Veridy: D', 'read D', '', 'read D', 'queued', 0, "
      "'2025-01-01 00:00:00+00:00');");
  // Joins the five fields in id order, giving "n1|d1|u1|slack|r1|;" for the first row. The
  // separators keep a value that moved between neighbouring columns from going unnoticed.
  const auto log = [&] {
    std::string out;
    c->each("SELECT id, document_id, user_id, channel, run_id FROM notification_logs ORDER BY id",
            [&](const Row& r) {
              for (int i = 0; i < 5; ++i) out += r.text(i) + "|";
              out += ";";
            });
    return out;
  };
  // Taken after the downgrade and before the migration, so it holds the rows as the older schema
  // left them.
  const std::string before = log();

  Automigrate(*database);
  // The version has to move from 5 to the current one, or the same upgrade would be due again at
  // the next start.
  EXPECT_EQ(SchemaVersion(*c), kSchemaVersion);
  EXPECT_EQ(log(), before);
  // 2 assignments, nothing opened or acknowledged, and 3 notifications. n2 still counts although
  // Bob has no slack_handle, since old rows are not judged again by the newer rule.
  EXPECT_EQ(counters(*c), "d1 2 0 0 3\n");
  // Old chat deliveries are not turned into posts. The recreated table starts empty even though n1
  // and n2 went through slack.
  EXPECT_EQ(c->scalar("SELECT count(*) FROM chat_posts"), 0);
  // The column comes back as NULL for the queued message, and its text must pass through
  // unaltered.
  EXPECT_EQ(c->scalar("SELECT count(*) FROM outbox WHERE id = 'o1' AND chat_text = 'read D' AND "
                      "mentions IS NULL"),
            1);
}

}  // namespace
}  // namespace veridy::db
