// The executable killed in the middle of writes, on either engine (the PostgreSQL run gives
// the installation a database of its own on the test cluster): every answered acknowledgment
// and document opening is there after the restart, with its audit chain entry.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "app/app.h"
#include "db/database.h"
#include "db/postgres_driver.h"
#include "store/stores.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/seeding.h"
#include "support/tempdir.h"
#include "support/test_database.h"

namespace veridy {
namespace {

using namespace std::chrono_literals;
using testing::announcedPort;
using testing::Connection;
using testing::Process;
using testing::TempDir;
using testing::WriteFile;

// ---- Killed under acknowledgment load ------------------------------------------------------

struct Pair {
  std::string document, user, slug, token;
};

class KillUnderLoadTest : public ::testing::Test, protected testing::StoreSeeding {
 protected:
  static constexpr int kClients = 12;
  static constexpr int kUsers = 60;
  static constexpr int kAnsweredBeforeKill = 150;  // each round; all rounds stay within the pairs

  void SetUp() override {
    // Every recipient stands behind the local proxy, so that each has an address of their own
    // and no rate limit comes between the load and the database.
    std::string database;
    if (auto cluster = testing::PostgresCluster()) {
      postgres = std::make_unique<testing::ScratchPostgres>(*cluster);
      database = "database_url: \"" + postgres->url() + "\"\n";
    }
    WriteFile(dir.file("config.yaml"),
              "data_dir: " + dir.file("data") +
                  "\ncookie_secret: kill-test\ntrusted_proxies: [\"127.0.0.1\"]\n" + database);
    auto application = app::App::New(app::Options{{dir.file("config.yaml"), {}}, {}});
    stores_ = std::make_unique<store::Stores>(application->DB());
    std::vector<std::string> users;
    for (int u = 0; u < kUsers; ++u) users.push_back(createUser("User " + std::to_string(u)));
    pairs.resize(kClients);
    for (int c = 0; c < kClients; ++c) {
      const std::string slug = "doc-" + std::to_string(c);
      const std::string doc = createDocument("Document " + std::to_string(c), slug);
      stores().assignments.replaceActive(doc, std::set<std::string>(users.begin(), users.end()));
      for (const std::string& user : users) {
        pairs[c].push_back({doc, user, slug, application->TokenManager().Generate(doc, user)});
      }
    }
    stores_.reset();
  }

  store::Stores& stores() override { return *stores_; }

  // Rounds of load, each ended by a SIGKILL, each checked after a restart.
  void killRounds(int rounds);

  std::unique_ptr<Process> start() {
    return std::make_unique<Process>(
        VERIDY_BINARY,
        std::vector<std::string>{"-config", dir.file("config.yaml"), "-listen", "127.0.0.1:0"});
  }

  // Every client acknowledges its own pairs (or, with `files`, opens their documents through
  // the service), in order, over one keep-alive connection, until its pairs run out or the
  // server is gone; successes go to `answered`.
  void load(std::uint16_t port, std::atomic<int>& successes) {
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([this, c, port, &successes] {
        std::unique_ptr<Connection> conn;
        for (std::size_t& i = next[c]; i < pairs[c].size(); ++i) {
          if (!conn) conn = std::make_unique<Connection>(port);
          const Pair& p = pairs[c][i];
          const std::string request =
              (files ? "GET /f/" + p.slug + "?t=" : "POST /doc/" + p.slug + "/ack?t=") + p.token +
              " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Forwarded-For: 10." + std::to_string(c) + ".0." +
              std::to_string(i) + "\r\nContent-Length: 0\r\n\r\n";
          if (!conn->Send(request)) return;
          const Connection::Answer a = conn->Read();
          if (a.status == 0) return;  // killed before it answered
          std::lock_guard lock(mu);
          if (files ? a.status == 303
                    : a.status == 200 && a.body.find("Thank You!") != std::string::npos) {
            answered.insert({p.document, p.user});
            ++successes;
          } else {
            unexpected.push_back(std::to_string(a.status) + " " + a.body.substr(0, 200));
          }
        }
      });
    }
    for (auto& t : clients) t.join();
  }

  // The acknowledgments (or document openings) in the database and the result of its
  // integrity check, read as a second process would.
  std::pair<std::set<std::pair<std::string, std::string>>, std::string> inspect() {
    std::set<std::pair<std::string, std::string>> stored;
    std::string integrity;
    try {
      db::Connection c(postgres ? db::OpenPostgres(postgres->url(), {.readOnly = true})
                                : db::OpenSQLite(dir.file("data/veridy.db"), true),
                       true);
      c.each(files ? "SELECT document_id, user_id FROM file_openings"
                   : "SELECT document_id, user_id FROM acknowledgments",
             [&](const db::Row& r) {
               stored.insert({r.text(0), r.text(1)});
             });
      // PostgreSQL checks its pages as it reads them; SQLite is asked.
      c.each(db::Sql::PerEngine("PRAGMA integrity_check", "SELECT 'ok'"),
             [&](const db::Row& r) { integrity += r.text(0); });
    } catch (const std::exception& e) {
      integrity = e.what();
    }
    return {stored, integrity};
  }

  TempDir dir;
  std::unique_ptr<testing::ScratchPostgres> postgres;
  bool files = false;
  std::vector<std::vector<Pair>> pairs;
  std::size_t next[kClients] = {};
  std::mutex mu;
  std::set<std::pair<std::string, std::string>> answered;
  std::vector<std::string> unexpected;

 private:
  std::unique_ptr<store::Stores> stores_;
};

// An answered acknowledgment is a promise: a SIGKILL right after it must not take it back.
TEST_F(KillUnderLoadTest, EveryAnsweredAcknowledgmentSurvivesAKill) {
  killRounds(3);
}

// An opening of the document itself is evidence like an acknowledgment: answered, it survives a
// kill, and whatever the kill cut short left the row and its chain entry together or neither.
TEST_F(KillUnderLoadTest, EveryAnsweredDocumentOpeningSurvivesAKillWithItsChainEntry) {
  files = true;
  killRounds(1);
  Process verify(VERIDY_BINARY, {"-config", dir.file("config.yaml"), "-verify-audit"});
  EXPECT_EQ(verify.wait(), 0) << verify.err();
  EXPECT_NE(verify.out().find("audit chain intact"), std::string::npos)
      << verify.out() << verify.err();

  // A row changed behind the service's back is named, on either engine.
  {
    db::Connection c(postgres ? db::OpenPostgres(postgres->url())
                              : db::OpenSQLite(dir.file("data/veridy.db"), false));
    c.exec(
        "UPDATE file_openings SET ip = '198.51.100.7' WHERE id = (SELECT min(id) FROM "
        "file_openings)");
  }
  Process again(VERIDY_BINARY, {"-config", dir.file("config.yaml"), "-verify-audit"});
  EXPECT_EQ(again.wait(), 1);
  EXPECT_NE(again.err().find("audit chain BROKEN at file opening"), std::string::npos)
      << again.err();
}

void KillUnderLoadTest::killRounds(int rounds) {
  auto server = start();
  for (int round = 0; round < rounds; ++round) {
    const std::uint16_t port = announcedPort(*server);
    ASSERT_NE(port, 0) << server->err();
    std::atomic<int> successes{0};
    std::thread loader([&] { load(port, successes); });
    // The server's log must keep flowing while the load runs.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (successes < kAnsweredBeforeKill && std::chrono::steady_clock::now() < deadline)
      server->waitForStderr("\x01", 10ms);
    server->signal(SIGKILL);
    EXPECT_EQ(server->wait(), 128 + SIGKILL);
    loader.join();
    EXPECT_GE(successes.load(), kAnsweredBeforeKill)
        << "round " << round << ": the load never got going\n"
        << server->err();

    server = start();
    ASSERT_TRUE(server->waitForStderr("server listening")) << server->err();
    const auto [stored, integrity] = inspect();
    EXPECT_EQ(integrity, "ok") << "round " << round;
    std::vector<std::pair<std::string, std::string>> lost;
    for (const auto& a : answered) {
      if (!stored.contains(a)) lost.push_back(a);
    }
    EXPECT_TRUE(lost.empty()) << "round " << round << ": " << lost.size() << " of "
                              << answered.size() << " answered acknowledgments are missing";
  }
  EXPECT_TRUE(unexpected.empty()) << unexpected.front();
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait(), 0) << server->err();
}

}  // namespace
}  // namespace veridy
