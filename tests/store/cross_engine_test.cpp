// The same writes on SQLite and on PostgreSQL leave the same counters and the same audit chain:
// a seeded random sequence of the writes that move them runs on both engines side by side.
// Runs in the PostgreSQL run of the tests, which has both.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "store/audit_chain.h"
#include "store/stores.h"
#include "support/seeding.h"
#include "support/tempdir.h"
#include "support/test_database.h"

namespace veridy::store {
namespace {

// One installation on one engine, with names for its rows, since ids are drawn afresh.
class Installation : public testing::StoreSeeding {
 public:
  explicit Installation(bool postgres) {
    config::Config cfg;
    cfg.DataDir = dir_.file("data");
    if (postgres) {
      scratch_ = std::make_unique<testing::ScratchPostgres>(*testing::PostgresCluster());
      cfg.DatabaseURL = scratch_->url();
    }
    database_ = db::Open(cfg);
    db::Automigrate(*database_);
    stores_ = std::make_unique<Stores>(*database_);
  }
  ~Installation() override {
    stores_.reset();
    database_.reset();
  }
  Stores& stores() override { return *stores_; }
  db::Database& database() { return *database_; }
  using StoreSeeding::assign;
  using StoreSeeding::createDocument;
  using StoreSeeding::createUser;
  using StoreSeeding::recordNotification;
  using StoreSeeding::recordOpening;

  std::map<std::string, std::string> docs, users;  // name -> id
  std::map<std::string, std::string> names;        // id -> name

  std::string named(const std::string& id) const {
    const auto it = names.find(id);
    return it == names.end() ? "?" + id : it->second;
  }

 private:
  testing::TempDir dir_;
  std::unique_ptr<testing::ScratchPostgres> scratch_;
  std::shared_ptr<db::Database> database_;
  std::unique_ptr<Stores> stores_;
};

using Counters =
    std::map<std::string, std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t>>;

Counters counters(Installation& in) {
  Counters out;
  in.database().acquire()->each(
      "SELECT document_id, assigned, green, yellow, sent FROM document_summaries",
      [&](const db::Row& r) {
        out[in.named(r.text(0))] = {r.int64(1), r.int64(2), r.int64(3), r.int64(4)};
      });
  return out;
}

// The chain as (kind, document, user) in order, by the names of the rows it records.
std::vector<std::string> chain(Installation& in) {
  std::vector<std::string> out;
  in.database().acquire()->each(
      "SELECT kind, document_id, user_id FROM audit_chain ORDER BY seq", [&](const db::Row& r) {
        out.push_back(r.text(0) + " " + in.named(r.text(1)) + " " + in.named(r.text(2)));
      });
  return out;
}

TEST(CrossEngineTest, TheSameWritesLeaveTheSameCountersAndTheSameChain) {
  if (!testing::PostgresCluster()) GTEST_SKIP() << "runs in the PostgreSQL run of the tests";
  Installation sqlite(false), postgres(true);
  Installation* both[] = {&sqlite, &postgres};
  std::mt19937 rng(20261218);
  const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  for (Installation* in : both) {
    for (int d = 0; d < 4; ++d) {
      const std::string name = "doc" + std::to_string(d);
      in->docs[name] = in->createDocument(name, name);
      in->names[in->docs[name]] = name;
    }
    for (int u = 0; u < 8; ++u) {
      const std::string name = "user" + std::to_string(u);
      in->users[name] = in->createUser(name);
      in->names[in->users[name]] = name;
    }
    in->names[""] = "-";
  }
  std::map<std::string, bool> archived;
  for (int step = 0; step < 300; ++step) {
    const std::string doc = "doc" + std::to_string(pick(4));
    const std::string user = "user" + std::to_string(pick(8));
    const int what = pick(10);
    for (Installation* in : both) {
      const std::string& d = in->docs[doc];
      const std::string& u = in->users[user];
      switch (what) {
        case 0:
        case 1:
          if (!archived[user]) in->assign(d, u);
          break;
        case 2:
        case 3:
          in->recordOpening(d, u);
          break;
        case 4:
        case 5:
          in->stores().acknowledgments.acknowledge(d, u, Origin{"192.0.2.1", "agent"});
          break;
        case 6:
          in->recordNotification(d, u);
          break;
        case 7:
          if (archived[user]) {
            in->stores().users.restore(u);
          } else {
            in->stores().users.archive(u);
          }
          break;
        case 8:
          in->stores().assignments.replaceActive(d, {});
          break;
        default:
          in->stores().fileOpenings.record(d, u, Origin{"192.0.2.2", "agent"});
          break;
      }
    }
    if (what == 7) archived[user] = !archived[user];
    ASSERT_EQ(counters(sqlite), counters(postgres)) << "after step " << step;
  }
  EXPECT_EQ(chain(sqlite), chain(postgres));
  for (Installation* in : both) {
    auto lease = in->database().acquire();
    const ChainReport report = AuditChain::Verify(*lease);
    EXPECT_FALSE(report.Problem) << report.Problem->Text;
    EXPECT_GT(report.Entries, 50);
  }
}

// Entries with the same fields get the same hashes on both engines: the texts stored and read
// back are the very bytes that were digested.
TEST(CrossEngineTest, EntriesWithTheSameFieldsChainToTheSameHash) {
  if (!testing::PostgresCluster()) GTEST_SKIP() << "runs in the PostgreSQL run of the tests";
  Installation sqlite(false), postgres(true);
  std::vector<std::string> heads;
  for (Installation* in : {&sqlite, &postgres}) {
    for (const char* at : {"2026-12-18 10:00:00.123456789+00:00", "2026-12-18 10:00:01+00:00"}) {
      in->database().transaction([&](db::Connection& c) {
        AuditChain::append(c, ChainEntry{kEntryAcknowledgment, "a-record", "a-document", "a-user",
                                         at, std::string(64, 'd')});
      });
    }
    heads.push_back(in->stores().auditChain.head().display());
  }
  EXPECT_EQ(heads[0], heads[1]);
  EXPECT_TRUE(heads[0].starts_with("#2 ")) << heads[0];
}

}  // namespace
}  // namespace veridy::store
