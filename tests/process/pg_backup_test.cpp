// -backup and -restore of an installation whose database is in PostgreSQL, run as the executable
// against the test cluster: the dump restores into an empty database with every row, counter and
// audit-chain entry, and with the triggers that keep them; every refusal and a failing
// pg_restore leave the database and the data directories as they were; and the password of
// database_url reaches pg_dump and pg_restore through their environment only, never their
// command line or the output.

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "app/app.h"
#include "app/settings.h"
#include "db/database.h"
#include "db/migrate.h"
#include "db/postgres_driver.h"
#include "ops/pg_tools.h"
#include "store/audit_chain.h"
#include "store/stores.h"
#include "support/test_database.h"
#include "support/process.h"
#include "support/seeding.h"
#include "support/tempdir.h"

namespace veridy {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Process;
using testing::ReadFile;
using testing::ScratchPostgres;
using testing::TempDir;
using testing::WriteFile;

constexpr const char* kPassword = "Pw-only-in-the-environment-7Q";
constexpr const char* kSecret = "pg-backup-test-secret";

// The scratch database's address with a password the trust-auth cluster ignores.
std::string withPassword(const std::string& url) {
  return url + "&password=" + kPassword;
}

using Rows = std::vector<std::string>;

// Every table of the database, each row as PostgreSQL prints a whole row, and the triggers.
std::map<std::string, Rows> contents(const std::string& url) {
  db::Connection c(db::OpenPostgres(url, {.readOnly = true}), true);
  std::map<std::string, Rows> out;
  Rows tables;
  c.each(
      "SELECT table_name FROM information_schema.tables WHERE table_schema = current_schema() "
      "AND table_type = 'BASE TABLE' ORDER BY 1",
      [&](const db::Row& r) { tables.push_back(r.text(0)); });
  for (const std::string& t : tables) {
    const std::string all = "SELECT r::text FROM " + t + " r ORDER BY 1";
    c.each(all, [&](const db::Row& r) { out[t].push_back(r.text(0)); });
    out[t];  // an empty table is listed too
  }
  c.each("SELECT tgrelid::regclass::text || ' ' || tgname FROM pg_trigger WHERE NOT tgisinternal",
         [&](const db::Row& r) { out["#triggers"].push_back(r.text(0)); });
  std::sort(out["#triggers"].begin(), out["#triggers"].end());
  return out;
}

store::ChainReport verifyChain(const std::string& url) {
  db::Connection c(db::OpenPostgres(url, {.readOnly = true}), true);
  store::ChainReport report;
  c.snapshot([&] { report = store::AuditChain::Verify(c); });
  return report;
}

// Every member of a tar archive with its bytes.
std::map<std::string, std::string> members(const std::string& path) {
  std::map<std::string, std::string> out;
  archive* a = archive_read_new();
  archive_read_support_filter_all(a);
  archive_read_support_format_tar(a);
  if (archive_read_open_filename(a, path.c_str(), 65536) == ARCHIVE_OK) {
    archive_entry* entry = nullptr;
    while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
      std::string& content = out[archive_entry_pathname(entry)];
      char buf[65536];
      la_ssize_t n = 0;
      while ((n = archive_read_data(a, buf, sizeof buf)) > 0) content.append(buf, n);
    }
  }
  archive_read_free(a);
  return out;
}

// The names of a directory's entries, recursively, with each file's content.
std::map<std::string, std::string> tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    out[e.path().lexically_relative(dir).string()] =
        e.is_regular_file() ? ReadFile(e.path().string()) : "<dir>";
  }
  return out;
}

class PgBackupTest : public ::testing::Test, protected testing::StoreSeeding {
 protected:
  void SetUp() override {
    cluster_ = testing::PostgresCluster();
    if (!cluster_) {
      GTEST_SKIP() << "backing up a PostgreSQL installation needs the test cluster "
                      "(the pg. run of this suite sets VERIDY_TEST_POSTGRES)";
    }
    source_ = std::make_unique<ScratchPostgres>(*cluster_);
    sourceURL = withPassword(source_->url());
    WriteFile(config(), "data_dir: " + dir.file("data") + "\ncookie_secret: " + kSecret +
                            "\ndatabase_url: \"" + sourceURL + "\"\n");
    {
      auto application = app::App::New(app::Options{{config(), {}}, {}});
      stores_ = std::make_unique<store::Stores>(application->DB());
      db::Admin admin;
      admin.Email = "admin@example.org";
      admin.PasswordHash = "$2b$10$abcdefghijklmnopqrstuuJ1bWw9b2d2ZQ6X7uZqk3o9Nf3nXW1a";
      ASSERT_TRUE(stores().admins.create(admin));
      const std::string alice = createUser("Alice", "alice@example.org");
      const std::string bob = createUser("Bob", "bob@example.org");
      const std::string carol = createUser("Carol");
      linkDoc = createDocument("Policy", "policy");
      WriteFile(dir.file("data/docs/manual.pdf"), "%PDF-1.4 the manual\n" + std::string(5000, 'm'));
      db::Document upload;
      upload.FriendlyName = "Manual";
      upload.Type = db::kDocumentTypeUpload;
      upload.LinkSlug = "manual";
      upload.UploadedPath = "docs/manual.pdf";
      upload.OriginalFilename = "manual.pdf";
      upload.MimeType = "application/pdf";
      stores().documents.create(upload);
      for (const std::string& doc : {linkDoc, upload.ID}) {
        stores().assignments.replaceActive(doc, {alice, bob, carol});
      }
      recordOpening(upload.ID, alice);
      acknowledge(upload.ID, alice);
      recordOpening(linkDoc, bob);
      acknowledge(linkDoc, carol);
      recordNotification(upload.ID, bob);
      WriteFile(dir.file("data/branding/logo.png"), "\x89PNG logo bytes");
      app::SaveSetting(&application->DB(), "branding_logo", "branding/logo.png");
      unacknowledged = alice;
      stores_.reset();
    }
    // pg_dump and pg_restore as the command finds them first on PATH: each notes its command
    // line and the password it was given, then runs the real tool.
    for (const char* tool : {"pg_dump", "pg_restore"}) {
      const std::string wrapper = tools.file(tool);
      WriteFile(wrapper, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" + tools.file(tool) +
                             ".argv'\nprintf '%s' \"$PGPASSWORD\" > '" + tools.file(tool) +
                             ".password'\nexec '" + ops::FindPostgresTool(tool) + "' \"$@\"\n");
      ::chmod(wrapper.c_str(), 0755);
    }
  }

  store::Stores& stores() override { return *stores_; }
  std::string config() const { return dir.file("config.yaml"); }

  // A configuration of a new installation in `where`, on `databaseURL` (SQLite when empty).
  static std::string freshConfig(const TempDir& where, const std::string& databaseURL) {
    const std::string path = where.file("config.yaml");
    WriteFile(path, "data_dir: " + where.file("data") + "\n" +
                        (databaseURL.empty() ? "" : "database_url: \"" + databaseURL + "\"\n"));
    return path;
  }

  // Runs a maintenance command to its end, with the recording tools first on PATH.
  std::unique_ptr<Process> run(const std::vector<std::string>& args) {
    const char* path = std::getenv("PATH");
    auto p = std::make_unique<Process>(
        VERIDY_BINARY, args,
        std::map<std::string, std::string>{
            {"PATH", tools.path().string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")}});
    p->wait(90s);
    return p;
  }

  // What the tool saw: its command line must not hold the password; its environment must.
  void expectPasswordOnlyInEnvironment(const std::string& tool) {
    SCOPED_TRACE(tool);
    const std::string argv = ReadFile(tools.file(tool + ".argv"));
    EXPECT_NE(argv.find(tool), std::string::npos) << "the tool did not run";
    EXPECT_EQ(argv.find(kPassword), std::string::npos) << argv;
    EXPECT_EQ(argv.find(source_->name()), std::string::npos)
        << "the address is on the command line: " << argv;
    EXPECT_EQ(ReadFile(tools.file(tool + ".password")), kPassword);
  }

  std::optional<std::string> cluster_;
  std::unique_ptr<ScratchPostgres> source_;
  std::string sourceURL;
  TempDir dir;
  TempDir tools;
  std::string linkDoc;
  std::string unacknowledged;  // a recipient of linkDoc who has not acknowledged it
  std::unique_ptr<store::Stores> stores_;
};

TEST_F(PgBackupTest, RestoresIntoAnEmptyDatabaseWithEveryRowFileCounterAndChainEntry) {
  const std::string archive = dir.file("backups/veridy.tar.gz");
  fs::create_directories(dir.file("backups"));
  auto backup = run({"-config", config(), "-backup", archive});
  ASSERT_EQ(backup->wait(), 0) << backup->err();
  expectPasswordOnlyInEnvironment("pg_dump");
  EXPECT_EQ(tree(dir.file("backups")).size(), 1u) << "a temporary dump was left behind";

  const auto inArchive = members(archive);
  EXPECT_TRUE(inArchive.contains("data/veridy.pgdump"));
  EXPECT_FALSE(inArchive.contains("data/veridy.db"));
  EXPECT_TRUE(inArchive.contains("data/docs/manual.pdf"));
  const nlohmann::json info = nlohmann::json::parse(inArchive.at("backup.json"));
  EXPECT_EQ(info.value("database", ""), "postgresql");
  EXPECT_EQ(info.value("schema_version", -1), db::kSchemaVersion);

  ScratchPostgres target(*cluster_);
  const std::string targetURL = withPassword(target.url());
  TempDir fresh;
  const std::string freshConfigPath = freshConfig(fresh, targetURL);
  auto restore = run({"-config", freshConfigPath, "-restore", archive});
  ASSERT_EQ(restore->wait(), 0) << restore->err();
  EXPECT_NE(restore->out().find("Restored the database into " + db::RedactURL(targetURL)),
            std::string::npos)
      << restore->out();
  EXPECT_NE(ReadFile(freshConfigPath).find(std::string("cookie_secret: ") + kSecret),
            std::string::npos);
  for (const Process* p : {backup.get(), restore.get()}) {
    EXPECT_EQ((p->out() + p->err()).find(kPassword), std::string::npos) << p->out() << p->err();
  }

  const auto original = contents(sourceURL);
  EXPECT_EQ(original.at("acknowledgments").size(), 2u);
  EXPECT_EQ(original.at("admins").size(), 1u);
  EXPECT_EQ(contents(targetURL), original);
  std::map<std::string, std::string> files = tree(dir.file("data"));
  std::erase_if(files, [](const auto& kv) { return kv.first.starts_with("tmp"); });
  std::map<std::string, std::string> restoredFiles = tree(fresh.file("data"));
  EXPECT_FALSE(restoredFiles.contains("veridy.pgdump"));
  std::erase_if(restoredFiles, [](const auto& kv) { return kv.first.starts_with("tmp"); });
  EXPECT_EQ(restoredFiles, files);

  const store::ChainReport before = verifyChain(sourceURL);
  const store::ChainReport after = verifyChain(targetURL);
  EXPECT_FALSE(after.Problem) << after.Problem->Text;
  EXPECT_EQ(after.Entries, before.Entries);
  EXPECT_EQ(after.Head.display(), before.Head.display());

  // The functions and triggers came along: a new acknowledgment in the restored database is
  // counted in the documents list and chained.
  {
    config::Config cfg;
    cfg.DataDir = fresh.file("data");
    cfg.DatabaseURL = targetURL;
    auto database = db::Open(cfg);
    stores_ = std::make_unique<store::Stores>(*database);
    const auto green = [&] {
      return database->acquire()->scalar(
          "SELECT green FROM document_summaries WHERE document_id = ?", linkDoc);
    };
    const std::int64_t greenBefore = green();
    acknowledge(linkDoc, unacknowledged);
    EXPECT_EQ(green(), greenBefore + 1);
    stores_.reset();
  }
  const store::ChainReport extended = verifyChain(targetURL);
  EXPECT_FALSE(extended.Problem) << extended.Problem->Text;
  EXPECT_EQ(extended.Entries, before.Entries + 1);
}

// Each refusal, and a pg_restore that fails half-way: exit 1, a message that says why and never
// the password, the database and both data directories as they were.
TEST_F(PgBackupTest, RefusalsAndAFailedLoadChangeNothing) {
  const std::string archive = dir.file("pg.tar");
  ASSERT_EQ(run({"-config", config(), "-backup", archive})->wait(), 0);
  const auto atBackup = contents(sourceURL);

  TempDir sqliteInstall;
  WriteFile(sqliteInstall.file("config.yaml"),
            "data_dir: " + sqliteInstall.file("data") + "\ncookie_secret: " + kSecret + "\n");
  app::App::New(app::Options{{sqliteInstall.file("config.yaml"), {}}, {}});
  const std::string sqliteArchive = dir.file("sqlite.tar");
  auto sqliteBackup = run({"-config", sqliteInstall.file("config.yaml"), "-backup", sqliteArchive});
  ASSERT_EQ(sqliteBackup->wait(), 0) << sqliteBackup->err();

  // pg_restore --clean cannot drop the users table while a view depends on it: it stops after
  // dropping what came before, inside its one transaction.
  {
    db::Connection c(db::OpenPostgres(sourceURL), true);
    c.execScript("CREATE VIEW blocker AS SELECT id FROM users");
  }
  const auto blocked = contents(sourceURL);

  TempDir fresh;
  const std::string onSource = freshConfig(fresh, sourceURL);
  TempDir freshSQLite;
  const std::string onSQLite = freshConfig(freshSQLite, "");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<const char*> messages;
  };
  const std::vector<Case> cases = {
      {"database not empty",
       {"-config", onSource, "-restore", archive},
       {"is not empty (it holds public.admins, public.audit_chain); pass -force"}},
      {"PostgreSQL backup into an SQLite installation",
       {"-config", onSQLite, "-restore", archive},
       {"holds a PostgreSQL database, but the configuration sets no database_url"}},
      {"SQLite backup into a PostgreSQL installation",
       {"-config", onSource, "-restore", sqliteArchive},
       {"holds an SQLite database, but the configuration sets database_url"}},
      {"pg_restore fails",
       {"-config", onSource, "-restore", archive, "-force"},
       {"pg_restore failed (exit status 1)", "cannot drop table public.users",
        "nothing was changed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = tree(dir.path());
    const auto freshBefore = tree(fresh.path());
    const auto freshSQLiteBefore = tree(freshSQLite.path());
    auto p = run(c.args);
    EXPECT_EQ(p->wait(), 1) << p->err();
    for (const char* message : c.messages) {
      EXPECT_NE(p->err().find(message), std::string::npos) << p->err();
    }
    EXPECT_EQ((p->out() + p->err()).find(kPassword), std::string::npos) << p->err();
    EXPECT_EQ(contents(sourceURL), blocked);
    EXPECT_EQ(tree(dir.path()), before);
    EXPECT_EQ(tree(fresh.path()), freshBefore);
    EXPECT_EQ(tree(freshSQLite.path()), freshSQLiteBefore);
  }
  expectPasswordOnlyInEnvironment("pg_restore");

  // Told to, a restore replaces what the database holds now with what it held at the backup.
  {
    config::Config cfg;
    cfg.DataDir = dir.file("data");
    cfg.DatabaseURL = sourceURL;
    auto database = db::Open(cfg);
    stores_ = std::make_unique<store::Stores>(*database);
    createUser("Added after the backup");
    database->acquire()->execScript("DROP VIEW blocker");
    stores_.reset();
  }
  auto forced = run({"-config", onSource, "-restore", archive, "-force"});
  ASSERT_EQ(forced->wait(), 0) << forced->err();
  EXPECT_EQ(contents(sourceURL), atBackup);
  EXPECT_FALSE(verifyChain(sourceURL).Problem);
}

}  // namespace
}  // namespace veridy
