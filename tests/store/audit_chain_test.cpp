// The audit chain: what the service writes verifies, and every kind of change made to the
// database behind its back is named by the first entry it breaks.

#include "store/audit_chain.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

#include "base/uuid.h"
#include "support/store_fixture.h"

namespace veridy::store {
namespace {

using ::testing::HasSubstr;
using testing::StoreSeeding;
using testing::TempDir;

// A database of its own with a small record in it: two documents, three recipients, openings
// and acknowledgments interleaved (entries 1-6: opening, ack, opening, opening, ack, ack).
class Scenario : public StoreSeeding {
 public:
  // Each Scenario opens a migrated database in its own temporary directory, so tampering in one
  // cannot reach another.
  Scenario() : database_(testing::OpenMigratedDatabase(dir_)), stores_(*database_) {}

  store::Stores& stores() override { return stores_; }
  db::Database& database() { return *database_; }

  // Checks the stored chain from the database alone, through a lease given back on return. A
  // broken chain is reported in Problem; a fault in the data is a result here and not an
  // exception.
  ChainReport verify() {
    auto lease = database().acquire();
    return AuditChain::Verify(*lease);
  }
  // Runs statements as someone with the file in hand would: the append-only triggers are
  // only a guard against mistakes, so they go first.
  void tamper(const std::string& sql) {
    auto lease = database().acquire();
    // PostgreSQL names the table when it drops a trigger and SQLite does not, so the ending
    // differs by engine. IF EXISTS lets a test tamper more than once, since the triggers are not
    // put back.
    const std::string on = lease->engine() == db::Engine::kPostgres ? " ON audit_chain;" : ";";
    lease->execScript("DROP TRIGGER IF EXISTS audit_chain_append_only_update" + on +
                      "DROP TRIGGER IF EXISTS audit_chain_append_only_delete" + on + sql);
  }
  std::string idOf(const std::string& sql) {
    // The result is dereferenced unchecked, so the query must find a row. The temporary lease
    // lasts to the end of the full expression, long enough for the read.
    return *database().acquire()->find(sql, [](const db::Row& r) { return r.text(0); });
  }

  // The statement that appends a purge entry the way someone holding the file could: with the
  // right position, previous hash and digest, in the form a version of the service wrote.
  std::string forgedPurge(std::string_view kind, const std::string& id,
                          const std::vector<std::int64_t>& removed, bool olderForm = false) {
    // The head is read when the statement is built and not when it runs. Build it just before
    // running it: an entry added in between would take the same position.
    const ChainHead head = stores().auditChain.head();
    const std::string at = "2026-12-17 10:00:00+00:00";
    const bool document = kind == kEntryPurgeDocument;
    const std::string_view none;
    // A purge entry names either a document or a user. The other field is an empty string, both in
    // the hashed entry and in the inserted row, as the two must agree. The newer digest covers the
    // positions of the removed rows; the older one covers just the kind, id and time.
    const ChainEntry entry{kind,
                           id,
                           document ? std::string_view(id) : none,
                           document ? none : std::string_view(id),
                           at,
                           olderForm ? PurgeDigest(kind, id, at) : PurgeDigest(kind, id, at, removed)};
    // With the recorded six entries this gives 7. Position and previous hash both go into the new
    // hash, which is why the forged entry fits the chain and must be caught by what it claims.
    const std::int64_t position = head.Position + 1;
    return "INSERT INTO audit_chain (seq, kind, record_id, document_id, user_id, at, row_digest, "
           "hash) VALUES (" +
           std::to_string(position) + ", '" + std::string(kind) + "', '" + id + "', '" +
           std::string(entry.DocumentID) + "', '" + std::string(entry.UserID) + "', '" + at +
           "', '" + entry.RowDigest + "', '" + EntryHash(position, entry, head.Hash) + "');";
  }

  // The tests below rely on this order: 1 Ann opens A, 2 Ann acknowledges A, 3 Bob opens B, 4 Bob
  // opens A, 5 Bob acknowledges A, 6 Cy acknowledges B without having opened it. A failed ASSERT
  // in here ends this function only, not the calling test.
  void record() {
    docA = createDocument("Policy A", "policy-a");
    docB = createDocument("Policy B", "policy-b");
    for (const char* name : {"Ann", "Bob", "Cy"}) users.push_back(createUser(name));
    for (const std::string& u : users) {
      assign(docA, u);
      assign(docB, u);
    }
    recordOpening(docA, users[0]);
    // Every acknowledgment has an ip of its own, which later queries use to find its row.
    ASSERT_EQ(stores().acknowledgments.acknowledge(docA, users[0], {"192.0.2.1", "Firefox"}),
              AckOutcome::kRecorded);
    recordOpening(docB, users[1]);
    recordOpening(docA, users[1]);
    ASSERT_EQ(stores().acknowledgments.acknowledge(docA, users[1], {"192.0.2.2", "Chrome"}),
              AckOutcome::kRecorded);
    ASSERT_EQ(stores().acknowledgments.acknowledge(docB, users[2], {"192.0.2.3", "curl"}),
              AckOutcome::kRecorded);
  }

  std::string docA, docB;
  std::vector<std::string> users;

 private:
  // Declaration order matters: the database opens in the directory and the stores use the
  // database. Destruction runs in reverse, so the directory is removed last.
  TempDir dir_;
  std::shared_ptr<db::Database> database_;
  store::Stores stores_;
};

// The fixture is itself a Scenario, so a test calls record() and tamper() directly on its own
// database.
class AuditChainTest : public ::testing::Test, protected Scenario {};

// A change made behind the service's back: given a recorded scenario, the statements and the
// text that must name the problem, and the position it must be named at (0: outside the chain).
struct Tampering {
  std::string name;
  // A function and not fixed text, because ids are generated anew in each scenario. It returns the
  // statements to run first and the expected text second.
  std::function<std::pair<std::string, std::string>(Scenario&)> make;
  std::int64_t position;
};

// Each tampering on a fresh scenario prepared by `prepare`, checked to be named as expected.
void expectEachNamed(const std::function<void(Scenario&)>& prepare,
                     const std::vector<Tampering>& cases) {
  for (const Tampering& c : cases) {
    // A new scenario for each case keeps one case's damage from hiding the next.
    Scenario scenario;
    prepare(scenario);
    // The chain must verify beforehand, or the problem found later could come from the
    // preparation.
    ASSERT_FALSE(scenario.verify().Problem) << c.name;
    // The statements and the text are built before anything is changed, as they look up ids, and
    // in some cases the head, in the intact database.
    const auto [sql, want] = c.make(scenario);
    scenario.tamper(sql);
    const ChainReport report = scenario.verify();
    // ASSERT, because the next lines dereference Problem.
    ASSERT_TRUE(report.Problem) << c.name;
    EXPECT_THAT(report.Problem->Text, HasSubstr(want)) << c.name;
    EXPECT_EQ(report.Problem->Position, c.position) << c.name << ": " << report.Problem->Text;
  }
}

TEST_F(AuditChainTest, WhatTheServiceWritesVerifiesAndTheHeadIsTheLastEntry) {
  EXPECT_EQ(stores().auditChain.head().Position, 0);
  // An empty chain has position 0 and a fixed starting hash, which serves as the previous hash of
  // entry 1.
  EXPECT_EQ(stores().auditChain.head().Hash, kChainGenesis);
  record();
  // A second press stores nothing and so chains nothing.
  ASSERT_EQ(stores().acknowledgments.acknowledge(docA, users[0], {"192.0.2.9", "Again"}),
            AckOutcome::kRecorded);

  const ChainReport report = verify();
  // gtest evaluates the streamed text only when the check fails, so Problem is not dereferenced
  // while it is empty.
  EXPECT_FALSE(report.Problem) << report.Problem->Text;
  EXPECT_EQ(report.Entries, 6);
  EXPECT_EQ(report.Acknowledgments, 3);
  EXPECT_EQ(report.Openings, 3);
  const ChainHead head = stores().auditChain.head();
  EXPECT_EQ(head.Position, 6);
  // Verification walks the entries to its own head, which must equal the one the store hands out
  // for the next entry.
  EXPECT_EQ(report.Head.Hash, head.Hash);
  EXPECT_THAT(head.Hash, ::testing::MatchesRegex("[0-9a-f]{64}"));
  // The receipt's view of an acknowledgment points at its entry.
  const auto ack = stores().acknowledgments.record(docA, users[1]);
  ASSERT_TRUE(ack);
  // Bob's acknowledgment of docA was the fifth thing recorded.
  EXPECT_EQ(ack->ChainPosition, 5);
  EXPECT_EQ(ack->ChainEntryHash, *AuditChain::hashAt(*database().acquire(), 5));
  // The seeded document is a link, and its acknowledgment stores a hash of the link's address. The
  // address here must match the one the seeding helper uses.
  EXPECT_EQ(ack->ContentSha256, LinkContentHash("https://example.org/doc.pdf"));

  // The service itself cannot change an entry by mistake.
  EXPECT_THROW(database().acquire()->execScript("UPDATE audit_chain SET at = '' WHERE seq = 1"),
               db::Error);
  EXPECT_THROW(database().acquire()->execScript("DELETE FROM audit_chain WHERE seq = 6"),
               db::Error);
}

TEST_F(AuditChainTest, EveryChangeBehindTheServicesBackIsNamed) {
  expectEachNamed([](Scenario& t) { t.record(); }, {
      {"edited acknowledgment",
       [](Scenario& t) {
         // The row keeps its chain_seq, so entry 5 still finds it, but the row's digest no longer
         // equals the one in the entry.
         const std::string id = t.idOf("SELECT id FROM acknowledgments WHERE ip = '192.0.2.2'");
         return std::pair{"UPDATE acknowledgments SET ip = '198.51.100.1' WHERE id = '" + id + "'",
                          "acknowledgment " + id + " (entry #5) was changed after it was recorded"};
       },
       5},
      {"acknowledgment moved in time",
       [](Scenario& t) {
         const std::string id = t.idOf("SELECT id FROM acknowledgments WHERE ip = '192.0.2.1'");
         return std::pair{
             "UPDATE acknowledgments SET acknowledged_at = '2020-01-01 00:00:00+00:00' WHERE id = "
             "'" +
                 id + "'",
             "acknowledgment " + id + " (entry #2) was changed"};
       },
       2},
      {"edited opening",
       [](Scenario& t) {
         // chain_seq is the row's pointer to its entry. Selecting by it picks Bob's opening of
         // docB without knowing the id.
         const std::string id = t.idOf("SELECT id FROM access_logs WHERE chain_seq = 3");
         return std::pair{"UPDATE access_logs SET user_agent = 'forged' WHERE id = '" + id + "'",
                          "opening " + id + " (entry #3) was changed"};
       },
       3},
      {"deleted acknowledgment",
       [](Scenario& t) {
         const std::string id = t.idOf("SELECT id FROM acknowledgments WHERE ip = '192.0.2.3'");
         return std::pair{"DELETE FROM acknowledgments WHERE id = '" + id + "'",
                          "acknowledgment " + id + " (entry #6) was deleted"};
       },
       6},
      {"deleted entry",
       [](Scenario&) {
         // Entry 5 now follows entry 3. The gap itself is named, at the first position without an
         // entry.
         return std::pair{std::string("DELETE FROM audit_chain WHERE seq = 4"),
                          std::string("entry #4 is missing: the chain goes on at #5")};
       },
       4},
      {"entries swapped",
       [](Scenario&) {
         // The exchange goes through -1 so that two entries never hold the same position. The hash
         // covers the position, so the entry moved from 4 to 3 already fails at 3, the first place
         // reached.
         return std::pair{std::string("UPDATE audit_chain SET seq = -1 WHERE seq = 3;"
                                      "UPDATE audit_chain SET seq = 3 WHERE seq = 4;"
                                      "UPDATE audit_chain SET seq = 4 WHERE seq = -1;"),
                          std::string("entry #3 (opening ")};
       },
       3},
      {"acknowledgments swapped between positions",
       [](Scenario& t) {
         // The entries stay as they were and just the rows trade pointers. Entry 2 finds its
         // acknowledgment by id and sees that it carries position 5.
         const std::string first = t.idOf("SELECT id FROM acknowledgments WHERE chain_seq = 2");
         return std::pair{
             std::string("UPDATE acknowledgments SET chain_seq = -1 WHERE chain_seq = 2;"
                         "UPDATE acknowledgments SET chain_seq = 2 WHERE chain_seq = 5;"
                         "UPDATE acknowledgments SET chain_seq = 5 WHERE chain_seq = -1;"),
             "acknowledgment " + first + " (entry #2) carries position 5: rows were reordered"};
       },
       2},
      {"entry rewritten with its own hash",
       [](Scenario&) {
         // The stored hash is left alone while a field it covers changes, so the hash computed
         // again from entry 2 differs.
         return std::pair{
             std::string("UPDATE audit_chain SET user_id = 'someone-else' WHERE seq = 2"),
             std::string("entry #2 (acknowledgment ")};
       },
       2},
      {"acknowledgment added outside the service",
       [](Scenario& t) {
         // The documents table merely supplies timestamps here. The new row has no chain_seq and
         // no entry names it, so the problem lies outside the chain and its position is 0.
         return std::pair{
             "INSERT INTO acknowledgments (id, created_at, updated_at, document_id, user_id, "
             "acknowledged_at, ip, user_agent) SELECT 'forged-ack', created_at, updated_at, '" +
                 t.docB + "', '" + t.users[0] +
                 "', created_at, '10.0.0.1', 'x' FROM documents LIMIT 1",
             std::string("acknowledgment forged-ack is not in the chain")};
       },
       0},
      {"acknowledgment deleted under a forged purge of its user, who still exists",
       [](Scenario& t) {
         // The forged purge lists position 6 and hashes correctly, so digest and chain both agree.
         // What gives it away is that Cy is still among the users, and the report names the lost
         // row at 6 and not the purge at 7.
         const std::string id = t.idOf("SELECT id FROM acknowledgments WHERE ip = '192.0.2.3'");
         return std::pair{"DELETE FROM acknowledgments WHERE id = '" + id + "';" +
                              t.forgedPurge(kEntryPurgeUser, t.users[2], {6}),
                          "acknowledgment " + id + " (entry #6) was deleted: entry #7 (purge-user " +
                              t.users[2] + ") claims it, but user \"Cy\" still exists"};
       },
       6},
      {"opening deleted under a forged purge of the older form of a document that still exists",
       [](Scenario& t) {
         // The older form lists no rows, so it could account for any missing row of its document.
         // The surviving document contradicts it in the same way.
         const std::string id = t.idOf("SELECT id FROM access_logs WHERE chain_seq = 3");
         return std::pair{"DELETE FROM access_logs WHERE id = '" + id + "';" +
                              t.forgedPurge(kEntryPurgeDocument, t.docB, {}, true),
                          "opening " + id + " (entry #3) was deleted: entry #7 (purge-document " +
                              t.docB + ") claims it, but document \"Policy B\" still exists"};
       },
       3},
      {"purge forged for a user who still exists",
       [](Scenario& t) {
         // No row is missing here, so there is no earlier entry to blame and the purge itself is
         // named, at 7.
         return std::pair{t.forgedPurge(kEntryPurgeUser, t.users[0], {}),
                          "entry #7 (purge-user " + t.users[0] +
                              "): user \"Ann\" still exists, so the service never wrote it"};
       },
       7},
      {"last entry cut off",
       [](Scenario&) {
         // Entries 1 to 5 still form a correct chain. The cut shows only from the other side, as
         // Cy's acknowledgment has no entry any more, hence position 0.
         return std::pair{
             std::string("DELETE FROM audit_chain WHERE seq = 6"),
             std::string("is not in the chain: it was added or moved outside the service")};
       },
       0},
  });
}

TEST_F(AuditChainTest, PurgesAreEntriesAndLeaveTheChainVerifiable) {
  record();
  ASSERT_TRUE(stores().documents.archive(docA));
  // Purging docA removes the rows of entries 1, 2, 4 and 5, and purging Cy removes the row of
  // entry 6. The entries themselves stay and each purge appends one, which makes eight.
  stores().documents.purge(docA);
  ASSERT_TRUE(stores().users.archive(users[2]));
  stores().users.purge(users[2]);
  ChainReport report = verify();
  ASSERT_FALSE(report.Problem) << report.Problem->Text;
  EXPECT_EQ(report.Entries, 8);
  EXPECT_EQ(report.Purges, 2);
  // What a purge did not cover is still missed.
  const std::string id = idOf("SELECT id FROM access_logs WHERE document_id = '" + docB + "'");
  tamper("DELETE FROM access_logs WHERE id = '" + id + "'");
  report = verify();
  ASSERT_TRUE(report.Problem);
  EXPECT_THAT(report.Problem->Text, HasSubstr("opening " + id + " (entry #3) was deleted"));
}

// Openings of the document itself are entries of their own kind: covered like the rest, never
// mistaken for a page opening, and accounted for by a purge.
TEST_F(AuditChainTest, DocumentOpeningsAreEntriesOfTheirOwn) {
  // Used twice: on this test's own database for the counts, and on each fresh scenario for the
  // tampering cases.
  const auto prepare = [](Scenario& t) {
    t.record();
    // Entries 7 and 8: Cy opens docA's file twice.
    ASSERT_TRUE(t.stores().fileOpenings.record(t.docA, t.users[2], {"192.0.2.7", "Safari"}));
    ASSERT_TRUE(t.stores().fileOpenings.record(t.docA, t.users[2], {"192.0.2.8", "Safari"}));
  };
  prepare(*this);
  ChainReport report = verify();
  ASSERT_FALSE(report.Problem) << report.Problem->Text;
  EXPECT_EQ(report.Entries, 8);
  EXPECT_EQ(report.FileOpenings, 2);
  // Still three: openings of the file are counted apart from openings of the page.
  EXPECT_EQ(report.Openings, 3);
  // Nothing is recorded for a document archived meanwhile.
  ASSERT_TRUE(stores().documents.archive(docB));
  EXPECT_FALSE(stores().fileOpenings.record(docB, users[2], {"192.0.2.9", "Safari"}));
  // The refused opening must not leave an entry behind either, so the head stays at 8.
  EXPECT_EQ(stores().auditChain.head().Position, 8);

  expectEachNamed(prepare, {
      {"edited document opening",
       [](Scenario& t) {
         const std::string id = t.idOf("SELECT id FROM file_openings WHERE chain_seq = 8");
         return std::pair{"UPDATE file_openings SET ip = '198.51.100.1' WHERE id = '" + id + "'",
                          "file opening " + id + " (entry #8) was changed after it was recorded"};
       },
       8},
      {"document opening moved to another version",
       [](Scenario& t) {
         // No other field changes, so this shows that the digest covers the version.
         const std::string id = t.idOf("SELECT id FROM file_openings WHERE chain_seq = 7");
         return std::pair{"UPDATE file_openings SET version = 2 WHERE id = '" + id + "'",
                          "file opening " + id + " (entry #7) was changed"};
       },
       7},
      {"deleted document opening",
       [](Scenario& t) {
         const std::string id = t.idOf("SELECT id FROM file_openings WHERE chain_seq = 7");
         return std::pair{"DELETE FROM file_openings WHERE id = '" + id + "'",
                          "file opening " + id + " (entry #7) was deleted"};
       },
       7},
      {"page opening passed off as a document opening",
       [](Scenario& t) {
         // The copy keeps its id, its time and even its position. Entry 3 records the kind as a
         // page opening, however, and so looks in access_logs, where the row is gone.
         const std::string id = t.idOf("SELECT id FROM access_logs WHERE chain_seq = 3");
         return std::pair{"INSERT INTO file_openings (id, created_at, updated_at, document_id, user_id, ip, "
                          "user_agent, opened_at, chain_seq, version) SELECT id, created_at, updated_at, "
                          "document_id, user_id, ip, user_agent, accessed_at, chain_seq, version FROM "
                          "access_logs WHERE id = '" + id + "'; DELETE FROM access_logs WHERE id = '" + id + "'",
                          "opening " + id + " (entry #3) was deleted"};
       },
       3},
      {"document opening added outside the service",
       [](Scenario& t) {
         return std::pair{"INSERT INTO file_openings (id, document_id, user_id, ip, user_agent, opened_at) "
                          "VALUES ('forged-opening', '" + t.docB + "', '" + t.users[0] + "', 'x', 'y', 'z')",
                          std::string("file opening forged-opening is not in the chain")};
       },
       0},
  });

  // A purge takes the document's openings with it and accounts for them.
  ASSERT_TRUE(stores().documents.archive(docA));
  stores().documents.purge(docA);
  // Both file openings belonged to docA. Its purge lists their positions 7 and 8 with the others,
  // which is why the chain still verifies.
  EXPECT_EQ(database().acquire()->scalar("SELECT count(*) FROM file_openings"), 0);
  report = verify();
  EXPECT_FALSE(report.Problem) << report.Problem->Text;
}

TEST_F(AuditChainTest, APurgeAccountsForExactlyTheRowsItRemoved) {
  record();
  // Cy's acknowledgment (entry #6) deleted by hand, then Cy purged by the service: the purge
  // removed nothing at #6, so it does not cover that row.
  tamper("DELETE FROM acknowledgments WHERE user_id = '" + users[2] + "'");
  ASSERT_TRUE(stores().users.archive(users[2]));
  stores().users.purge(users[2]);
  ChainReport report = verify();
  ASSERT_TRUE(report.Problem);
  // Cy is really gone, so the missing row at 6 could belong to this purge. But the purge's digest
  // was made over an empty list while the rows missing for Cy are {6}; the two disagree, and the
  // purge is named instead of the lost row.
  EXPECT_EQ(report.Problem->Position, 7);
  EXPECT_EQ(report.Problem->Text, "entry #7 (purge-user " + users[2] +
                                      ") does not match the rows missing before it: rows of its "
                                      "user were deleted, or put back, outside the service");
}

TEST_F(AuditChainTest, PurgesOfTheOlderFormStillVerifyButNotAfterTheNewerForm) {
  record();
  // Bob purged by an earlier version of the service: rows gone, an entry without its rows.
  ASSERT_TRUE(stores().users.archive(users[1]));
  tamper("DELETE FROM assignments WHERE user_id = '" + users[1] + "';" +
         "DELETE FROM access_logs WHERE user_id = '" + users[1] + "';" +
         "DELETE FROM acknowledgments WHERE user_id = '" + users[1] + "';" +
         "DELETE FROM users WHERE id = '" + users[1] + "';" +
         forgedPurge(kEntryPurgeUser, users[1], {}, true));
  ChainReport report = verify();
  // Bob's rows at 3, 4 and 5 are missing and entry 7 does not list them. As he no longer exists
  // and no purge of the newer form comes earlier, the entry is accepted as it stands.
  ASSERT_FALSE(report.Problem) << report.Problem->Text;
  EXPECT_EQ(report.Purges, 1);
  // Then Cy by this one, so that an entry of the older form can no longer follow.
  ASSERT_TRUE(stores().users.archive(users[2]));
  stores().users.purge(users[2]);
  report = verify();
  ASSERT_FALSE(report.Problem) << report.Problem->Text;
  EXPECT_EQ(report.Purges, 2);
  // The same steps as for Bob, now for Ann, whose rows are at 1 and 2. The one difference that
  // matters is Cy's purge standing before this entry.
  tamper("DELETE FROM acknowledgments WHERE user_id = '" + users[0] + "';" +
         "DELETE FROM access_logs WHERE user_id = '" + users[0] + "';" +
         "DELETE FROM assignments WHERE user_id = '" + users[0] + "';" +
         "DELETE FROM users WHERE id = '" + users[0] + "';" +
         forgedPurge(kEntryPurgeUser, users[0], {}, true));
  report = verify();
  ASSERT_TRUE(report.Problem);
  // Six recorded entries, Bob's purge at 7 and Cy's at 8 put this one at 9. Once a purge has
  // listed its rows, a later one without a list is refused even though its user is gone.
  EXPECT_EQ(report.Problem->Position, 9);
  EXPECT_THAT(report.Problem->Text, HasSubstr("is in the older form that lists no rows"));
}

TEST_F(AuditChainTest, EarlierVersionsStayInTheChainAndTheirVersionIsCovered) {
  // After the record: docA moves to version 2 (Ann's and Bob's openings and acknowledgments
  // become superseded rows), then Ann opens and acknowledges version 2 (entries 7 and 8).
  const auto publish = [](Scenario& t) {
    // Runs on a scenario it is given, so the counts, the tampering cases and the final purge can
    // each start from an identical history.
    t.record();
    ASSERT_EQ(t.stores().documents.publishVersion(t.docA, {"Policy A", "policy-a",
                                                           "https://example.org/v2", {}},
                                                  "clearer wording"),
              2);
    t.stores().accessLogs.record(t.docA, t.users[0], {"192.0.2.9", "Safari"});
    ASSERT_EQ(t.stores().acknowledgments.acknowledge(t.docA, t.users[0], {"192.0.2.9", "Safari"}),
              AckOutcome::kRecorded);
  };
  {
    Scenario t;
    publish(t);
    const ChainReport report = t.verify();
    ASSERT_FALSE(report.Problem) << report.Problem->Text;
    // Publishing a version adds no entry: the six recorded ones and Ann's two on version 2 make
    // eight.
    EXPECT_EQ(report.Entries, 8);
    EXPECT_EQ(report.Acknowledgments, 4);
    EXPECT_EQ(report.Openings, 4);
    // Ann's and Bob's acknowledgments of docA were moved here. Cy's is for docB, which has no new
    // version, and stays among the current ones.
    EXPECT_EQ(t.database().acquire()->scalar(
                  "SELECT count(*) FROM superseded_acknowledgments WHERE version = 1"),
              2);
  }
  expectEachNamed(publish, {
      {"superseded acknowledgment edited",
       [](Scenario& t) {
         // Bob's acknowledgment is found in the superseded table, yet its entry is still 5: moving
         // a row must keep its id, position and digest.
         const std::string id =
             t.idOf("SELECT id FROM superseded_acknowledgments WHERE ip = '192.0.2.2'");
         return std::pair{"UPDATE superseded_acknowledgments SET ip = '10.9.9.9' WHERE id = '" +
                              id + "'",
                          "acknowledgment " + id + " (entry #5) was changed"};
       },
       5},
      {"acknowledgment moved to the earlier version",
       [](Scenario& t) {
         // The ip belongs to Ann's second acknowledgment, entry 8. Setting its version back would
         // pass her consent to version 2 off as one to version 1.
         const std::string id = t.idOf("SELECT id FROM acknowledgments WHERE ip = '192.0.2.9'");
         return std::pair{"UPDATE acknowledgments SET version = 1 WHERE id = '" + id + "'",
                          "acknowledgment " + id + " (entry #8) was changed"};
       },
       8},
      {"superseded acknowledgment claimed for the new version",
       [](Scenario& t) {
         // The opposite claim, made with the row of entry 2: consent given to version 1 presented
         // as consent to version 2.
         const std::string id =
             t.idOf("SELECT id FROM superseded_acknowledgments WHERE ip = '192.0.2.1'");
         return std::pair{
             "UPDATE superseded_acknowledgments SET version = 2 WHERE id = '" + id + "'",
             "acknowledgment " + id + " (entry #2) was changed"};
       },
       2},
      {"superseded opening deleted",
       [](Scenario& t) {
         // Position 4 is Bob's opening of docA. Superseded rows are as much a part of the chain as
         // current ones, so a missing one is reported alike.
         const std::string id = t.idOf("SELECT id FROM superseded_access_logs WHERE chain_seq = 4");
         return std::pair{"DELETE FROM superseded_access_logs WHERE id = '" + id + "'",
                          "opening " + id + " (entry #4) was deleted"};
       },
       4},
      {"superseded acknowledgment copied back as current",
       [](Scenario& t) {
         const std::string id =
             t.idOf("SELECT id FROM superseded_acknowledgments WHERE ip = '192.0.2.2'");
         // The copy is true to the original in every listed column, so its digest matches entry 5.
         // It is the same id appearing in both tables that is reported, and with position 0, as
         // the chain itself is intact.
         return std::pair{
             "INSERT INTO acknowledgments (id, created_at, updated_at, document_id, user_id, "
             "acknowledged_at, ip, user_agent, content_sha256, chain_seq, version) "
             "SELECT id, created_at, updated_at, document_id, user_id, acknowledged_at, ip, "
             "user_agent, content_sha256, chain_seq, version FROM superseded_acknowledgments "
             "WHERE id = '" + id + "'",
             "acknowledgment " + id + " is recorded twice"};
       },
       0},
  });
  // A purge of the document takes its earlier versions' rows with it and stays verifiable.
  Scenario purged;
  // A separate scenario, since the fixture's own database was not used for publishing in this
  // test.
  publish(purged);
  ASSERT_TRUE(purged.stores().documents.archive(purged.docA));
  purged.stores().documents.purge(purged.docA);
  const ChainReport report = purged.verify();
  ASSERT_FALSE(report.Problem) << report.Problem->Text;
  EXPECT_EQ(purged.database().acquire()->scalar("SELECT count(*) FROM superseded_acknowledgments"),
            0);
}

TEST_F(AuditChainTest, EarlierRowsAreChainedOnceAndNeverAfterwards) {
  record();
  // As a database from before the chain: rows without positions, no entries.
  tamper(
      "DELETE FROM audit_chain; UPDATE acknowledgments SET chain_seq = NULL; UPDATE access_logs "
      "SET chain_seq = NULL;");
  // Three openings and three acknowledgments get positions and entries.
  EXPECT_EQ(stores().auditChain.chainEarlierRows(), 6);
  ChainReport report = verify();
  ASSERT_FALSE(report.Problem) << report.Problem->Text;
  EXPECT_EQ(report.Entries, 6);

  // A row slipped in later is not taken in by the next start.
  tamper(
      "INSERT INTO access_logs (id, created_at, updated_at, document_id, user_id, ip, user_agent, "
      "accessed_at) "
      "SELECT 'slipped-in', created_at, updated_at, document_id, user_id, ip, user_agent, "
      "accessed_at "
      "FROM access_logs LIMIT 1");
  // The added row has no position, just as the earlier rows had none, but the chain has entries by
  // now. Taking it in would turn a forged row into a recorded one.
  EXPECT_EQ(stores().auditChain.chainEarlierRows(), 0);
  report = verify();
  ASSERT_TRUE(report.Problem);
  EXPECT_THAT(report.Problem->Text, HasSubstr("opening slipped-in is not in the chain"));
}

// Openings and acknowledgments from many requests share commits; each keeps its own entry.
TEST_F(AuditChainTest, ConcurrentWritersKeepOneUnbrokenChain) {
  const std::string doc = createDocument("Busy", "busy");
  std::vector<std::string> people;
  // All the people are added before a thread starts, so the threads merely read the shared vector.
  for (int i = 0; i < 16; ++i) {
    people.push_back(createUser("User " + std::to_string(i)));
    assign(doc, people.back());
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // Thread t covers ten people from index 2t, wrapping at 16: thread 0 takes 0 to 9 and
        // thread 7 takes 14, 15 and 0 to 7. The ranges overlap, so several threads acknowledge for
        // the same person at once.
        const std::string& user = people[(t * 2 + i) % people.size()];
        stores().accessLogs.record(doc, user, {"192.0.2.1", "t"});
        stores().acknowledgments.acknowledge(doc, user, {"192.0.2.1", "t"});
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const ChainReport report = verify();
  ASSERT_FALSE(report.Problem) << report.Problem->Text;
  // Every opening is recorded, 8 threads times 10. Acknowledgments count once for a person however
  // many threads press, and the ranges reach all 16 people.
  EXPECT_EQ(report.Openings, 80);
  EXPECT_EQ(report.Acknowledgments, 16);
}

}  // namespace
}  // namespace veridy::store
