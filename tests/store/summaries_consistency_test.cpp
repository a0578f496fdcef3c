// The documents list's counters against the counts taken straight from the rows, after every
// step of random sequences of the writes that move them: assignment rewrites, openings,
// acknowledgments, notifications, user and document archive, restore and purge, and rows
// deleted by hand, which only the database's triggers can notice.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "store/summaries.h"
#include "support/store_fixture.h"

namespace veridy::store {
namespace {

using testing::StoreTest;

// One document's expected or stored numbers. Members start at zero so that a document no aggregate
// mentions still compares as all zeros, and their order matters because the checks below fill them
// by position.
struct Counts {
  std::int64_t total = 0, green = 0, yellow = 0, red = 0, sent = 0;
  bool operator==(const Counts&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Counts; without it a mismatch would not print labelled numbers.
void PrintTo(const Counts& c, std::ostream* os) {
  *os << "total " << c.total << ", green " << c.green << ", yellow " << c.yellow << ", red "
      << c.red << ", sent " << c.sent;
}

// The per-document counts by aggregate statements over all rows: what the counters must equal.
constexpr std::string_view kOracleTotal =
    "SELECT a.document_id AS document_id, COUNT(*) AS n FROM assignments AS a "
    "JOIN users u ON u.id = a.user_id AND u.deleted_at IS NULL GROUP BY a.document_id";
// An opening is not required here, so a recipient who acknowledged without one still counts as
// green.
constexpr std::string_view kOracleGreen =
    "SELECT a.document_id AS document_id, COUNT(*) AS n FROM assignments AS a "
    "JOIN users u ON u.id = a.user_id AND u.deleted_at IS NULL "
    "JOIN acknowledgments k ON k.document_id = a.document_id AND k.user_id = a.user_id "
    "GROUP BY a.document_id";
// EXISTS rather than a join, so a recipient with three openings counts once. Leaving out
// acknowledged pairs keeps yellow and green disjoint, which the subtraction for red relies on.
constexpr std::string_view kOracleYellow =
    "SELECT a.document_id AS document_id, COUNT(*) AS n FROM assignments AS a "
    "JOIN users u ON u.id = a.user_id AND u.deleted_at IS NULL "
    "LEFT JOIN acknowledgments k ON k.document_id = a.document_id AND k.user_id = a.user_id "
    "WHERE k.id IS NULL AND EXISTS (SELECT 1 FROM access_logs al "
    "WHERE al.document_id = a.document_id AND al.user_id = a.user_id) GROUP BY a.document_id";
// No join to assignments or users: a notification counts even when its recipient is archived or
// not assigned.
constexpr std::string_view kOracleSent =
    "SELECT document_id, COUNT(*) AS n FROM notification_logs GROUP BY document_id";

class SummariesConsistencyTest : public StoreTest {
 protected:
  // Every document's counts from the rows, archived documents included.
  std::map<std::string, Counts> oracle() {
    std::map<std::string, Counts> out;
    auto c = database().acquire();
    // GROUP BY yields no row for a document without matches, so each document gets a zeroed entry
    // first.
    c->each("SELECT id FROM documents", [&](const db::Row& r) { out[r.text(0)]; });
    const auto add = [&](std::string_view sql, std::int64_t Counts::*field) {
      c->each(sql, [&](const db::Row& r) { out[r.text(0)].*field = r.int64(1); });
    };
    add(kOracleTotal, &Counts::total);
    add(kOracleGreen, &Counts::green);
    add(kOracleYellow, &Counts::yellow);
    add(kOracleSent, &Counts::sent);
    // Red has no query of its own: 5 assigned with 2 green and 1 yellow leaves 2 red.
    for (auto& [id, counts] : out) counts.red = counts.total - counts.green - counts.yellow;
    return out;
  }

  // Compares the documents list and every document's stored counters with the oracle.
  void expectConsistent(const std::string& step) {
    const std::map<std::string, Counts> want = oracle();

    std::vector<std::string> activeNewestFirst;
    database().acquire()->each(
        "SELECT id FROM documents WHERE deleted_at IS NULL ORDER BY created_at DESC",
        [&](const db::Row& r) { activeNewestFirst.push_back(r.text(0)); });
    std::vector<std::string> listed;
    for (const documentSummary& s : documentSummaries(database())) {
      listed.push_back(s.Document.ID);
      EXPECT_EQ((Counts{s.TotalAssigned, s.Green, s.Yellow, s.Red, s.Sent}), want.at(s.Document.ID))
          << "after " << step << ", document " << s.Document.LinkSlug;
    }
    EXPECT_EQ(listed, activeNewestFirst) << "after " << step;

    // Archived documents' counters must be right too: a restore shows them again as they are.
    std::map<std::string, Counts> stored;
    // Comparing whole maps also catches a missing row for a new document or a leftover one for a
    // purged document, which a lookup by ID could miss.
    database().acquire()->each(
        "SELECT document_id, assigned, green, yellow, sent FROM document_summaries",
        [&](const db::Row& r) {
          stored[r.text(0)] = {r.int64(1), r.int64(2), r.int64(3),
                               r.int64(1) - r.int64(2) - r.int64(3), r.int64(4)};
        });
    EXPECT_EQ(stored, want) << "after " << step;
  }

  // The list must not be empty: size() - 1 would wrap around to the largest index. Callers check
  // before they pick.
  std::string pick(const std::vector<std::string>& from) {
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng_)];
  }
  // True for draws from 1 to percent, so coin(60) holds for 60 of the 100 values.
  bool coin(int percent) { return std::uniform_int_distribution<int>(1, 100)(rng_) <= percent; }

  // The queries have no ORDER BY, so a seed fixes the random draws but not by itself which row a
  // draw lands on.
  std::vector<std::string> ids(std::string_view sql) {
    std::vector<std::string> out;
    database().acquire()->each(sql, [&](const db::Row& r) { out.push_back(r.text(0)); });
    return out;
  }

  // One random write; returns what it did, for the failure message.
  std::string randomStep() {
    // The lists are read anew for each step, since the step before may have archived, restored or
    // purged something.
    const auto activeDocs = ids("SELECT id FROM documents WHERE deleted_at IS NULL");
    const auto archivedDocs = ids("SELECT id FROM documents WHERE deleted_at IS NOT NULL");
    const auto activeUsers = ids("SELECT id FROM users WHERE deleted_at IS NULL");
    const auto archivedUsers = ids("SELECT id FROM users WHERE deleted_at IS NOT NULL");
    const auto allDocs = ids("SELECT id FROM documents");
    const auto allUsers = ids("SELECT id FROM users");

    // Kinds sharing a case label come up more often: assignment rewrites, openings and
    // acknowledgments each have two of the 14 values.
    const int kind = std::uniform_int_distribution<int>(0, 13)(rng_);
    switch (kind) {
      case 0:
        if (activeDocs.size() < 5) {
          ++made_;
          // made_ only grows, so slugs never repeat and a restore cannot meet a taken one.
          // Creation times rise with it too (made_ 1 is 999 seconds ago, made_ 2 is 998), which
          // keeps newest-first order unambiguous.
          createDocument("Doc", "doc-" + std::to_string(made_), "https://x.org",
                         base::Now() - std::chrono::seconds(1000 - made_));
          return "create document";
        }
        // At five active documents the step tries to add a user instead, and at eight active users
        // it rewrites an assignment.
        [[fallthrough]];
      case 1:
        if (activeUsers.size() < 8) {
          createUser("User " + std::to_string(++made_));
          return "create user";
        }
        [[fallthrough]];
      case 2:
      case 3:
        if (!activeDocs.empty()) {
          // The set may end up empty, which covers a document losing its active recipients.
          std::set<std::string> chosen;
          for (const std::string& u : activeUsers) {
            if (coin(60)) chosen.insert(u);
          }
          stores().assignments.replaceActive(pick(activeDocs), chosen);
          return "assignment rewrite of " + std::to_string(chosen.size());
        }
        return "nothing";
      case 4:
      case 5:
        // Any pair, assigned or not: an opening may come before its assignment is saved again.
        if (allDocs.empty() || allUsers.empty()) return "nothing";
        recordOpening(pick(allDocs), pick(allUsers));
        return "opening";
      case 6:
      case 7:
        if (allDocs.empty() || allUsers.empty()) return "nothing";
        // The outcome is ignored on purpose: with an archived document or user nothing is
        // recorded, and the counters must still agree with the rows.
        stores().acknowledgments.acknowledge(pick(allDocs), pick(allUsers), Origin{"10.0.0.1", "t"});
        return "acknowledgment";
      case 8:
        if (allDocs.empty() || allUsers.empty()) return "nothing";
        recordNotification(pick(allDocs), pick(allUsers), coin(50) ? "email" : "slack");
        return "notification";
      case 9:
        if (!activeUsers.empty() && coin(60)) {
          stores().users.archive(pick(activeUsers));
          return "archive user";
        }
        if (!archivedUsers.empty()) {
          if (coin(70)) {
            stores().users.restore(pick(archivedUsers));
            return "restore user";
          }
          stores().users.purge(pick(archivedUsers));
          return "purge user";
        }
        return "nothing";
      case 10:
        // The draws chain: with active and archived documents present, 20% publish, 40% archive
        // (half of the other 80%), 28% restore and 12% purge.
        if (!activeDocs.empty() && coin(20)) {
          // A new version moves every opening and acknowledgment of the document away.
          const std::string id = pick(activeDocs);
          const auto doc = stores().documents.findActive(id);
          stores().documents.publishVersion(
              id, {doc->FriendlyName, doc->LinkSlug, doc->LinkTarget, std::nullopt}, "");
          return "publish version";
        }
        if (!activeDocs.empty() && coin(50)) {
          stores().documents.archive(pick(activeDocs));
          return "archive document";
        }
        if (!archivedDocs.empty()) {
          if (coin(70)) {
            stores().documents.restore(pick(archivedDocs));
            return "restore document";
          }
          stores().documents.purge(pick(archivedDocs));
          return "purge document";
        }
        return "nothing";
      case 11: {
        // Rows removed outside the stores.
        const auto rows = ids("SELECT id FROM access_logs");
        if (rows.empty()) return "nothing";
        // If the same user has another opening of the document, yellow must stay; only losing the
        // last one may turn it red.
        database().acquire()->exec("DELETE FROM access_logs WHERE id = ?", pick(rows));
        return "delete one opening by hand";
      }
      case 12: {
        const auto rows = ids("SELECT id FROM acknowledgments");
        if (rows.empty()) return "nothing";
        // The recipient falls back to yellow if an opening remains, otherwise to red.
        database().acquire()->exec("DELETE FROM acknowledgments WHERE id = ?", pick(rows));
        return "delete one acknowledgment by hand";
      }
      default: {
        if (allUsers.empty()) return "nothing";
        const std::string user = pick(allUsers);
        // One statement may remove openings of several documents, so more than one document's
        // counters may have to move.
        database().acquire()->exec("DELETE FROM access_logs WHERE user_id = ?", user);
        return "delete all of a user's openings by hand";
      }
    }
  }

  std::mt19937 rng_;
  int made_ = 0;
};

// Rows are not cleared between seeds, so seeds 2 and 3 continue from the state the previous one
// left.
TEST_F(SummariesConsistencyTest, CountersEqualTheAggregatesAfterEveryWrite) {
  for (const unsigned seed : {1u, 2u, 3u}) {
    rng_.seed(seed);
    for (int step = 0; step < 150; ++step) {
      const std::string did = randomStep();
      expectConsistent("seed " + std::to_string(seed) + " step " + std::to_string(step) + " (" +
                       did + ")");
      // EXPECT failures do not stop the test; returning here keeps the first bad step from being
      // buried under later ones.
      if (HasFailure()) return;
    }
  }
}

// Counters are kept per document, so the database must refuse to move a written row to another
// document. Each table is given a row first, because an UPDATE that matches nothing would have
// nothing to refuse.
TEST_F(SummariesConsistencyTest, ThePairOfAWrittenRowCannotChange) {
  const std::string doc = createDocument("Doc", "doc");
  const std::string other = createDocument("Other", "other");
  const std::string user = createUser("Ann");
  assign(doc, user);
  recordOpening(doc, user);
  acknowledge(doc, user);
  recordNotification(doc, user);
  auto c = database().acquire();
  for (const char* table : {"assignments", "access_logs", "acknowledgments", "notification_logs"}) {
    EXPECT_THROW(c->exec(std::string("UPDATE ") + table + " SET document_id = ?", other), db::Error)
        << table;
  }
  // The document chosen here was given no recipients, openings or notifications, so the refusal
  // does not depend on those.
  EXPECT_THROW(c->exec("UPDATE documents SET id = 'x' WHERE id = ?", other), db::Error);
  // The refused statements must leave no trace: "doc" still has 1 assigned, 1 green and 1 sent,
  // and "other" all zeros.
  expectConsistent("refused updates");
}

}  // namespace
}  // namespace veridy::store
