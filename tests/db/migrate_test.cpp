#include "db/migrate.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "support/tempdir.h"

namespace veridy::db {
namespace {

using testing::TempDir;

std::shared_ptr<Database> openIn(const TempDir& dir) {
  config::Config cfg;
  cfg.DataDir = dir.file("data");
  return Open(cfg);
}

std::set<std::string> names(Connection& c, const char* type) {
  std::set<std::string> out;
  c.each("SELECT name FROM sqlite_master WHERE type = ? AND name NOT LIKE 'sqlite_%'",
         [&](const Row& r) { out.insert(r.text(0)); }, type);
  return out;
}

std::string schemaDump(Connection& c) {
  std::string out;
  c.each("SELECT type, name, sql FROM sqlite_master ORDER BY type, name",
         [&](const Row& r) { out += r.text(0) + " " + r.text(1) + " " + r.text(2) + "\n"; });
  return out;
}

TEST(Automigrate, CreatesTheEightTablesFourteenIndexesAndEightForeignKeys) {
  TempDir dir;
  auto database = openIn(dir);
  Automigrate(*database);
  auto c = database->acquire();

  EXPECT_EQ(names(*c, "table"),
            (std::set<std::string>{"admins", "users", "documents", "assignments", "access_logs",
                                   "acknowledgments", "notification_logs", "settings"}));
  EXPECT_EQ(names(*c, "index"),
            (std::set<std::string>{
                "idx_admins_email", "idx_users_deleted_at", "idx_documents_deleted_at",
                "idx_documents_link_slug_active", "asg_user_doc", "idx_assignments_user_id",
                "acc_user_doc", "idx_access_logs_user_id", "idx_access_logs_accessed_at",
                "ack_user_doc", "idx_acknowledgments_acknowledged_at",
                "idx_notification_logs_document_id", "idx_notification_logs_user_id",
                "idx_notification_logs_sent_at"}));

  // Unique indexes, by name.
  std::set<std::string> unique;
  for (const char* t : {"admins", "documents", "assignments", "acknowledgments"}) {
    c->each("SELECT name, \"unique\", partial FROM pragma_index_list(?) WHERE origin = 'c'",
            [&](const Row& r) {
              if (r.int64(1) != 0) unique.insert(r.text(0) + (r.int64(2) ? " partial" : ""));
            },
            t);
  }
  EXPECT_EQ(unique, (std::set<std::string>{"idx_admins_email", "idx_documents_link_slug_active partial",
                                           "asg_user_doc", "ack_user_doc"}));

  // Foreign keys: (child, column) -> (parent, on delete), and their names in the table text.
  std::map<std::string, std::string> fks;
  for (const char* t : {"assignments", "access_logs", "acknowledgments", "notification_logs"}) {
    c->each("SELECT \"from\", \"table\", on_delete FROM pragma_foreign_key_list(?)",
            [&](const Row& r) { fks[std::string(t) + "." + r.text(0)] = r.text(1) + " " + r.text(2); },
            t);
  }
  EXPECT_EQ(fks, (std::map<std::string, std::string>{
                     {"assignments.document_id", "documents CASCADE"},
                     {"assignments.user_id", "users NO ACTION"},
                     {"access_logs.document_id", "documents CASCADE"},
                     {"access_logs.user_id", "users NO ACTION"},
                     {"acknowledgments.document_id", "documents CASCADE"},
                     {"acknowledgments.user_id", "users NO ACTION"},
                     {"notification_logs.document_id", "documents CASCADE"},
                     {"notification_logs.user_id", "users CASCADE"}}));
  const std::string dump = schemaDump(*c);
  for (const char* name : {"fk_documents_assignments", "fk_users_assignments", "fk_documents_access_logs",
                           "fk_users_access_logs", "fk_documents_acknowledgments",
                           "fk_users_acknowledgments", "fk_notification_logs_document",
                           "fk_notification_logs_user"}) {
    EXPECT_NE(dump.find(std::string("CONSTRAINT `") + name + "`"), std::string::npos) << name;
  }

  // Column types and nullability as declared.
  std::map<std::string, std::string> cols;
  c->each("SELECT name, type, \"notnull\" FROM pragma_table_info('acknowledgments')",
          [&](const Row& r) { cols[r.text(0)] = r.text(1) + (r.int64(2) ? " NOT NULL" : ""); });
  EXPECT_EQ(cols, (std::map<std::string, std::string>{{"id", "char(36)"},
                                                      {"created_at", "datetime"},
                                                      {"updated_at", "datetime"},
                                                      {"document_id", "char(36) NOT NULL"},
                                                      {"user_id", "char(36) NOT NULL"},
                                                      {"acknowledged_at", "datetime NOT NULL"},
                                                      {"ip", "TEXT"},
                                                      {"user_agent", "TEXT"}}));
}

TEST(Automigrate, SecondRunChangesNothing) {
  TempDir dir;
  auto database = openIn(dir);
  Automigrate(*database);
  const std::string before = schemaDump(*database->acquire());
  Automigrate(*database);
  EXPECT_EQ(schemaDump(*database->acquire()), before);
}

TEST(Automigrate, UpgradesAnOlderDatabaseKeepingItsRows) {
  TempDir dir;
  auto database = openIn(dir);
  {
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
  EXPECT_EQ(c->scalar("SELECT force_password_reset FROM admins WHERE id = 'a1'"), 0);
  EXPECT_EQ(c->scalar("SELECT count(*) FROM pragma_table_info('users') WHERE name = "
                      "'rocket_chat_username'"),
            1);
  EXPECT_EQ(c->scalar("SELECT count(*) FROM assignments WHERE id = 'x1'"), 1);
  EXPECT_EQ(c->scalar("SELECT count(*) FROM pragma_foreign_key_list('assignments')"), 2);
  EXPECT_EQ(c->scalar("SELECT count(*) FROM sqlite_master WHERE name = 'idx_documents_link_slug'"), 0);
  EXPECT_EQ(c->scalar("SELECT count(*) FROM sqlite_master WHERE name = 'asg_user_doc'"), 1);

  // The archived document and a new active one may share the slug; two active ones may not.
  c->exec("INSERT INTO documents (id, friendly_name, type, link_slug) VALUES ('d2', 'New', 'link', 'policy')");
  EXPECT_THROW(c->exec("INSERT INTO documents (id, friendly_name, type, link_slug) VALUES ('d3', "
                       "'Dup', 'link', 'policy')"),
               Error);
  // Foreign keys are in force again after the rebuild.
  EXPECT_EQ(c->scalar("PRAGMA foreign_keys"), 1);
  EXPECT_THROW(c->exec("INSERT INTO assignments (id, document_id, user_id) VALUES ('x2', 'nope', 'u1')"),
               Error);
}

}  // namespace
}  // namespace veridy::db
