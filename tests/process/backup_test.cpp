// -backup and -restore run as the executable: a backup taken while the server answers
// acknowledgments restores into a fresh folder with every row, file and personal link intact,
// and every refusal leaves both the archive's target and the data directory as they were.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mount.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "app/app.h"
#include "app/settings.h"
#include "store/stores.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/seeding.h"
#include "support/tempdir.h"

namespace veridy {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::announcedPort;
using testing::Connection;
using testing::Process;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

using Rows = std::vector<std::string>;

// Every row of the query, columns joined, read straight from the file.
Rows dump(const std::string& dbPath, const std::string& sql) {
  Rows rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return {"cannot open " + dbPath};
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    rows.push_back(std::string("prepare: ") + sqlite3_errmsg(db));
  }
  while (st != nullptr && sqlite3_step(st) == SQLITE_ROW) {
    std::string row;
    for (int c = 0; c < sqlite3_column_count(st); ++c) {
      const auto* text = sqlite3_column_text(st, c);
      row += (text == nullptr ? "NULL" : reinterpret_cast<const char*>(text)) + std::string("|");
    }
    rows.push_back(row);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rows;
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

struct Pair {
  std::string document, user, slug, token;
};

class BackupTest : public ::testing::Test, protected testing::StoreSeeding {
 protected:
  static constexpr int kClients = 8;
  static constexpr int kUsers = 60;
  static constexpr const char* kSecret = "backup-test-secret";

  void SetUp() override {
    WriteFile(config(), "data_dir: " + dir.file("data") + "\ncookie_secret: " + kSecret +
                            "\ntrusted_proxies: [\"127.0.0.1\"]\n");
    auto application = app::App::New(app::Options{{config(), {}}, {}});
    stores_ = std::make_unique<store::Stores>(application->DB());
    std::set<std::string> users;
    for (int u = 0; u < kUsers; ++u) users.insert(createUser("User " + std::to_string(u)));
    for (int c = 0; c < kClients; ++c) {
      const std::string slug = "doc-" + std::to_string(c);
      const std::string doc = createDocument("Document " + std::to_string(c), slug);
      stores().assignments.replaceActive(doc, users);
      pairs.emplace_back();
      for (const std::string& user : users) {
        pairs.back().push_back({doc, user, slug, application->TokenManager().Generate(doc, user)});
      }
    }
    // An uploaded document, a logo and a file another feature keeps in the data directory.
    WriteFile(dir.file("data/docs/manual.pdf"),
              "%PDF-1.4 the manual's bytes\n" + std::string(3000, 'm'));
    db::Document upload;
    upload.FriendlyName = "Manual";
    upload.Type = db::kDocumentTypeUpload;
    upload.LinkSlug = "manual";
    upload.UploadedPath = "docs/manual.pdf";
    upload.OriginalFilename = "manual.pdf";
    upload.MimeType = "application/pdf";
    stores().documents.create(upload);
    stores().assignments.replaceActive(upload.ID, users);
    uploadToken = application->TokenManager().Generate(upload.ID, *users.begin());
    WriteFile(dir.file("data/branding/logo.png"), "\x89PNG logo bytes");
    app::SaveSetting(&application->DB(), "branding_logo", "branding/logo.png");
    WriteFile(dir.file("data/signing.key"), "a key kept in the data directory");
    fs::create_directories(dir.file("data/tmp"));
    WriteFile(dir.file("data/tmp/upload-in-progress"), "never backed up");
    stores_.reset();
  }

  store::Stores& stores() override { return *stores_; }
  std::string config() const { return dir.file("config.yaml"); }

  std::unique_ptr<Process> serve(const std::string& configPath) {
    return std::make_unique<Process>(
        VERIDY_BINARY, std::vector<std::string>{"-config", configPath, "-listen", "127.0.0.1:0"});
  }

  // Runs a maintenance command to its end; returns the process for its code and output.
  static std::unique_ptr<Process> run(std::vector<std::string> args) {
    auto p = std::make_unique<Process>(VERIDY_BINARY, args);
    p->wait(60s);
    return p;
  }

  // Acknowledges every pair over one keep-alive connection per client.
  void load(std::uint16_t port) {
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([this, c, port] {
        Connection conn(port);
        for (std::size_t i = 0; i < pairs[c].size(); ++i) {
          const Pair& p = pairs[c][i];
          {
            std::lock_guard lock(mu);
            sent.insert(p.document + "|" + p.user + "|");
          }
          if (!conn.Send("POST /doc/" + p.slug + "/ack?t=" + p.token +
                         " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Forwarded-For: 10." +
                         std::to_string(c) + ".0." + std::to_string(i) +
                         "\r\nContent-Length: 0\r\n\r\n")) {
            return;
          }
          const Connection::Answer a = conn.Read();
          std::lock_guard lock(mu);
          if (a.status == 200) {
            answered.insert(p.document + "|" + p.user + "|");
          } else {
            unexpected.push_back(std::to_string(a.status));
          }
          // Spread over the backup rather than done before it starts.
          std::this_thread::sleep_for(4ms);
        }
      });
    }
    for (auto& t : clients) t.join();
  }

  std::set<std::string> answeredNow() {
    std::lock_guard lock(mu);
    return answered;
  }

  std::set<std::string> sentNow() {
    std::lock_guard lock(mu);
    return sent;
  }

  static Connection::Answer get(std::uint16_t port, const std::string& target) {
    Connection conn(port);
    conn.Send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    return conn.Read();
  }

  TempDir dir;
  std::vector<std::vector<Pair>> pairs;
  std::string uploadToken;
  std::mutex mu;
  std::set<std::string> answered;
  // Sent, answered or not: an acknowledgment can be committed (and backed up) before its
  // client has read the answer.
  std::set<std::string> sent;
  std::vector<std::string> unexpected;

 private:
  std::unique_ptr<store::Stores> stores_;
};

TEST_F(BackupTest, BackupUnderAcknowledgmentLoadRestoresEveryRowFileAndLink) {
  auto server = serve(config());
  const std::uint16_t port = announcedPort(*server);
  ASSERT_NE(port, 0) << server->err();
  std::thread loader([&] { load(port); });
  while (answeredNow().size() < 40) std::this_thread::sleep_for(5ms);

  const std::set<std::string> beforeBackup = answeredNow();
  const std::string archive = dir.file("backups/veridy.tar.gz");
  fs::create_directories(dir.file("backups"));
  auto backup = run({"-config", config(), "-backup", archive});
  const std::set<std::string> sentByTheEnd = sentNow();
  loader.join();
  ASSERT_EQ(backup->wait(), 0) << backup->err();
  EXPECT_NE(backup->out().find("Backup written to " + archive), std::string::npos) << backup->out();
  EXPECT_LT(beforeBackup.size(), answeredNow().size()) << "the load had ended before the backup";
  EXPECT_TRUE(unexpected.empty()) << unexpected.front();
  server->signal(SIGTERM);
  ASSERT_EQ(server->wait(), 0) << server->err();
  // Only the archive is left beside it: no temporary copy of the database or of the archive.
  EXPECT_EQ(tree(dir.file("backups")).size(), 1u);

  TempDir fresh;
  const std::string freshConfig = fresh.file("config.yaml");
  WriteFile(freshConfig, "data_dir: " + fresh.file("data") + "\n");
  auto restore = run({"-config", freshConfig, "-restore", archive});
  ASSERT_EQ(restore->wait(), 0) << restore->err();
  EXPECT_NE(restore->out().find("cookie secret was written"), std::string::npos) << restore->out();
  EXPECT_NE(ReadFile(freshConfig).find(std::string("cookie_secret: ") + kSecret),
            std::string::npos);

  const std::string original = dir.file("data/veridy.db");
  const std::string restored = fresh.file("data/veridy.db");
  EXPECT_EQ(dump(restored, "PRAGMA integrity_check"), Rows{"ok|"});
  for (const char* table : {"admins", "users", "documents", "assignments", "settings"}) {
    EXPECT_EQ(dump(restored, std::string("SELECT * FROM ") + table + " ORDER BY 1"),
              dump(original, std::string("SELECT * FROM ") + table + " ORDER BY 1"))
        << table;
  }
  // Every acknowledgment answered before the backup began is in it; none that was sent only
  // after it ended is.
  const Rows acks = dump(restored, "SELECT document_id, user_id FROM acknowledgments");
  const std::set<std::string> restoredAcks(acks.begin(), acks.end());
  for (const std::string& a : beforeBackup) EXPECT_TRUE(restoredAcks.contains(a)) << a;
  for (const std::string& a : restoredAcks) EXPECT_TRUE(sentByTheEnd.contains(a)) << a;

  // Files byte for byte; nothing from tmp/.
  std::map<std::string, std::string> want = tree(dir.file("data"));
  std::map<std::string, std::string> got = tree(fresh.file("data"));
  for (auto* files : {&want, &got}) {
    std::erase_if(*files, [](const auto& kv) {
      return kv.first.starts_with("veridy.db") && kv.first != "veridy.db.created";
    });
  }
  want.erase("tmp/upload-in-progress");
  want.erase("tmp");
  // Left by the server that ran during the backup; a restored directory has no server yet.
  EXPECT_EQ(want.erase("veridy.lock"), 1u);
  EXPECT_EQ(got, want);

  // The restored installation serves every personal link, the upload and the logo.
  auto again = serve(freshConfig);
  const std::uint16_t port2 = announcedPort(*again);
  ASSERT_NE(port2, 0) << again->err();
  for (const auto& client : pairs) {
    for (std::size_t i = 0; i < client.size(); i += 13) {
      const Pair& p = client[i];
      const auto a = get(port2, "/doc/" + p.slug + "?t=" + p.token);
      EXPECT_EQ(a.status, 200) << p.slug;
      EXPECT_NE(a.body.find("Document "), std::string::npos);
    }
  }
  EXPECT_EQ(get(port2, "/f/manual?t=" + uploadToken).body,
            ReadFile(dir.file("data/docs/manual.pdf")));
  EXPECT_EQ(get(port2, "/branding/logo").body, "\x89PNG logo bytes");
  again->signal(SIGTERM);
  EXPECT_EQ(again->wait(), 0) << again->err();
}

// Each refusal: exit 1, a message that says why, the target untouched, no leftovers.
TEST_F(BackupTest, RefusalsLeaveNothingHalfWritten) {
  const std::string gz = dir.file("b.tar.gz");
  const std::string tar = dir.file("b.tar");
  ASSERT_EQ(run({"-config", config(), "-backup", gz})->wait(), 0);
  ASSERT_EQ(run({"-config", config(), "-backup", tar})->wait(), 0);

  const std::string full = ReadFile(gz);
  WriteFile(dir.file("cut.tar.gz"), full.substr(0, full.size() * 6 / 10));
  std::string altered = ReadFile(tar);
  const std::size_t at = altered.find("the manual's bytes");
  ASSERT_NE(at, std::string::npos);
  altered[at] = 'T';
  WriteFile(dir.file("altered.tar"), altered);
  WriteFile(dir.file("not-a-file"), "x");
  const auto setSchemaVersion = [&](int version) {
    sqlite3* db = nullptr;
    sqlite3_open(dir.file("data/veridy.db").c_str(), &db);
    sqlite3_exec(db, ("PRAGMA user_version = " + std::to_string(version)).c_str(), nullptr, nullptr,
                 nullptr);
    sqlite3_close(db);
  };
  const int current = std::stoi(dump(dir.file("data/veridy.db"), "PRAGMA user_version").at(0));
  setSchemaVersion(current + 1);
  ASSERT_EQ(run({"-config", config(), "-backup", dir.file("newer.tar.gz")})->wait(), 0);
  setSchemaVersion(current);

  TempDir fresh;
  const std::string freshConfig = fresh.file("config.yaml");
  WriteFile(freshConfig, "data_dir: " + fresh.file("data") + "\n");
  const std::string otherSecret = fresh.file("other.yaml");
  WriteFile(otherSecret, "data_dir: " + fresh.file("data") + "\ncookie_secret: another\n");

  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* message;
    bool serverRunning = false;
  };
  const std::vector<Case> cases = {
      {"truncated archive",
       {"-config", freshConfig, "-restore", dir.file("cut.tar.gz")},
       "damaged or incomplete"},
      {"altered archive",
       {"-config", freshConfig, "-restore", dir.file("altered.tar")},
       "docs/manual.pdf does not match its checksum"},
      {"missing archive",
       {"-config", freshConfig, "-restore", dir.file("none.tar.gz")},
       "cannot read"},
      {"backup from a newer release",
       {"-config", freshConfig, "-restore", dir.file("newer.tar.gz")},
       "written by a newer release of Veridy"},
      {"different cookie secret",
       {"-config", otherSecret, "-restore", gz},
       "differs from the backup's"},
      {"non-empty data directory",
       {"-config", config(), "-restore", gz},
       "is not empty; pass -force"},
      {"running installation",
       {"-config", config(), "-restore", gz, "-force"},
       "a Veridy server is running on",
       true},
      {"unwritable backup target",
       {"-config", config(), "-backup", dir.file("not-a-file/b.tar.gz")},
       "cannot write to"},
      {"backup inside the data directory",
       {"-config", config(), "-backup", dir.file("data/b.tar")},
       "must not be written inside the data directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Process> server;
    if (c.serverRunning) {
      server = serve(config());
      ASSERT_TRUE(server->waitForStderr("server listening")) << server->err();
    }
    std::map<std::string, std::string> before = tree(dir.path());
    const auto freshBefore = tree(fresh.path());
    auto p = run(c.args);
    EXPECT_EQ(p->wait(), 1) << p->err();
    EXPECT_NE(p->err().find(c.message), std::string::npos) << p->err();
    if (server) {
      server->signal(SIGTERM);
      EXPECT_EQ(server->wait(), 0);
    }
    std::map<std::string, std::string> after = tree(dir.path());
    // The server's own files change while it runs; the data it holds must not.
    if (c.serverRunning) {
      for (auto* t : {&after, &before}) {
        std::erase_if(*t, [](const auto& kv) {
          return kv.first.starts_with("data/veridy.db") || kv.first == "data/veridy.lock";
        });
      }
    }
    EXPECT_EQ(after, before);
    EXPECT_EQ(tree(fresh.path()), freshBefore);
  }

  // Told to, a restore replaces a stopped installation and keeps what it replaced.
  auto forced = run({"-config", config(), "-restore", gz, "-force"});
  ASSERT_EQ(forced->wait(), 0) << forced->err();
  EXPECT_NE(forced->out().find("The previous contents are in " + dir.file("data.replaced-")),
            std::string::npos)
      << forced->out();
  EXPECT_EQ(dump(dir.file("data/veridy.db"), "PRAGMA integrity_check"), Rows{"ok|"});
}

// A disk that fills up half-way: the backup's and the restore's temporary files go again and the
// command says why it failed.
TEST_F(BackupTest, AFullDiskLeavesNoPartialArchiveOrDataDirectory) {
  TempDir small;
  if (::mount("tmpfs", small.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0700") !=
      0) {
    GTEST_SKIP() << "mounting a small tmpfs needs CAP_SYS_ADMIN: " << std::strerror(errno);
  }
  struct Unmount {
    const TempDir& dir;
    ~Unmount() { ::umount2(dir.path().c_str(), MNT_DETACH); }
  } unmount{small};

  auto backup = run({"-config", config(), "-backup", small.file("b.tar")});
  EXPECT_EQ(backup->wait(), 1);
  EXPECT_TRUE(backup->err().find("disk is full") != std::string::npos ||
              backup->err().find("no space left on device") != std::string::npos)
      << backup->err();
  EXPECT_TRUE(tree(small.path()).empty());

  ASSERT_EQ(run({"-config", config(), "-backup", dir.file("b.tar")})->wait(), 0);
  const std::string smallConfig = dir.file("small.yaml");
  WriteFile(smallConfig, "data_dir: " + small.file("data") + "\n");
  auto restore = run({"-config", smallConfig, "-restore", dir.file("b.tar")});
  EXPECT_EQ(restore->wait(), 1);
  EXPECT_NE(restore->err().find("no space left on device"), std::string::npos) << restore->err();
  EXPECT_TRUE(tree(small.path()).empty());
}

}  // namespace
}  // namespace veridy
