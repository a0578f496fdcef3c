// Publishing a new version of a document: everyone is pending again, and what they did with the
// earlier version stays on record under that version.

#include <gtest/gtest.h>

#include "support/store_fixture.h"

namespace veridy::testing {
namespace {

// Drives publishVersion against a real test database and checks both sides of the switch: the live
// tables that feed the summaries, and the superseded tables that keep the earlier rows. The tests
// seed recipients, openings and acknowledgments through the fixture, publish, then compare store
// results with raw row counts. Between them they cover a linked document taken through three
// versions, an archived document that is refused, and an uploaded file followed through to its
// purge.
class VersionsTest : public StoreTest {
 protected:
  std::int64_t count(const std::string& sql) { return database().acquire()->scalar(sql); }
  // A missing document is reported as a non-fatal failure and yields a default summary, so the
  // calling test runs on and its own expectations may fail as well.
  store::documentSummary summaryOf(const std::string& id) {
    for (auto& s : stores().documents.summaries()) {
      if (s.Document.ID == id) return s;
    }
    ADD_FAILURE() << "no summary for " << id;
    return {};
  }
  // Name and slug repeat what the tests pass to createDocument, so the target is what varies. The
  // last member is the uploaded file, empty for a link.
  store::DocumentChange linkChange(const std::string& target) {
    return {"Policy", "policy", target, std::nullopt};
  }
};

// The seeding gives one recipient per colour: Ann opened and acknowledged (green), Bob only opened
// (yellow), Cy did neither (red).
TEST_F(VersionsTest, ANewVersionMakesEveryonePendingAndKeepsTheEarlierRecord) {
  const std::string doc = createDocument("Policy", "policy", "https://example.org/v1");
  const std::string ann = createUser("Ann"), bob = createUser("Bob"), cy = createUser("Cy");
  for (const auto& u : {ann, bob, cy}) assign(doc, u);
  recordOpening(doc, ann);
  acknowledge(doc, ann);
  recordOpening(doc, bob);
  const auto before = summaryOf(doc);
  EXPECT_EQ(before.Green, 1);
  EXPECT_EQ(before.Yellow, 1);
  // Copied before publishing, because findActive returns the new version's values afterwards.
  const auto v1 = *stores().documents.findActive(doc);

  ASSERT_EQ(stores().documents.publishVersion(doc, linkChange("https://example.org/v2"),
                                              "Section 3 rewritten"),
            2);
  const auto v2 = *stores().documents.findActive(doc);
  EXPECT_EQ(v2.Version, 2);
  EXPECT_EQ(v2.VersionNote, "Section 3 rewritten");
  EXPECT_TRUE(v2.VersionAt.has_value());
  EXPECT_EQ(v2.LinkTarget, "https://example.org/v2");
  EXPECT_NE(v2.ContentSha256, v1.ContentSha256);

  // Everyone is red again; the counters agree with the rows.
  const auto after = summaryOf(doc);
  // Assignments survive the new version: all 3 recipients still count, and with no green or yellow
  // left they are all red.
  EXPECT_EQ(after.TotalAssigned, 3);
  EXPECT_EQ(after.Green, 0);
  EXPECT_EQ(after.Yellow, 0);
  EXPECT_FALSE(stores().acknowledgments.acknowledgedAt(doc, ann));
  EXPECT_FALSE(stores().accessLogs.hasOpened(doc, bob));
  EXPECT_EQ(count("SELECT count(*) FROM superseded_acknowledgments WHERE version = 1"), 1);
  // Two openings move, Ann's and Bob's; Ann's is kept beside her acknowledgment.
  EXPECT_EQ(count("SELECT count(*) FROM superseded_access_logs WHERE version = 1"), 2);

  // What version 1 was.
  const auto versions = stores().documents.versions(doc);
  // The list holds superseded versions, so the current version 2 is not in it.
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions[0].Version, 1);
  EXPECT_EQ(versions[0].LinkTarget, "https://example.org/v1");
  EXPECT_EQ(versions[0].ContentSha256, v1.ContentSha256);
  EXPECT_FALSE(versions[0].Note);

  // Acknowledging now records version 2 and its content.
  acknowledge(doc, ann);
  const auto record = stores().acknowledgments.record(doc, ann);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Version, 2);
  EXPECT_EQ(record->ContentSha256, *v2.ContentSha256);
  EXPECT_EQ(summaryOf(doc).Green, 1);

  // Version 3: both earlier acknowledgments of Ann stay, each under its version.
  ASSERT_EQ(stores().documents.publishVersion(doc, linkChange("https://example.org/v2"), ""), 3);
  // Version 3 reused version 2's link, so an unchanged target still advances the number. Digits
  // are appended in version order: one row from version 1 and one from version 2 give "12", while
  // a lost row would leave a single digit.
  std::string versionsAcked;
  database().acquire()->each(
      "SELECT version FROM superseded_acknowledgments ORDER BY version",
      [&](const db::Row& r) { versionsAcked += std::to_string(r.int64(0)); });
  EXPECT_EQ(versionsAcked, "12");
  EXPECT_FALSE(stores().documents.findActive(doc)->VersionNote) << "an empty note is no note";
}

TEST_F(VersionsTest, AnArchivedDocumentGetsNoNewVersion) {
  const std::string doc = createDocument("Policy", "policy", "https://example.org/v1");
  const std::string ann = createUser("Ann");
  assign(doc, ann);
  acknowledge(doc, ann);
  ASSERT_TRUE(stores().documents.archive(doc));
  EXPECT_FALSE(stores().documents.publishVersion(doc, linkChange("https://example.org/v2"), "x"));
  // The refusal must leave the live acknowledgment where it was, not move it to the superseded
  // table.
  EXPECT_EQ(count("SELECT count(*) FROM acknowledgments"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM document_versions"), 0);
  EXPECT_EQ(stores().documents.findAny(doc)->Version, 1);
}

TEST_F(VersionsTest, RemindersStartOverAndPurgesTakeEveryVersion) {
  db::Document doc;
  doc.FriendlyName = "Handbook";
  doc.Type = db::kDocumentTypeUpload;
  doc.LinkSlug = "handbook";
  doc.UploadedPath = "uploads/v1.pdf";
  doc.ContentSha256 = std::string(64, 'a');
  // The ID is not set above; create fills it in, and the calls below rely on it.
  stores().documents.create(doc);
  const std::string ann = createUser("Ann"), bob = createUser("Bob");
  assign(doc.ID, ann);
  assign(doc.ID, bob);
  acknowledge(doc.ID, ann);
  // Old reminder state is written directly, so that a reset is distinguishable from untouched
  // rows.
  database().acquire()->exec(
      "UPDATE assignments SET reminders_sent = 2, last_reminded_at = '2020-01-01 00:00:00+00:00'");

  store::DocumentChange change{"Handbook", "handbook", std::nullopt,
                               store::DocumentChange::File{"uploads/v2.pdf", "application/pdf",
                                                           "handbook.pdf", std::string(64, 'b')}};
  ASSERT_EQ(stores().documents.publishVersion(doc.ID, change, "2027 edition"), 2);
  // A NULL last_reminded_at would not match, so both rows need a zero count and a recent time in
  // place of the 2020 one.
  EXPECT_EQ(count("SELECT count(*) FROM assignments WHERE reminders_sent = 0 AND "
                  "last_reminded_at > '2026'"),
            2);
  EXPECT_EQ(stores().documents.versions(doc.ID)[0].UploadedPath, "uploads/v1.pdf");

  // A purged recipient takes their rows of every version with them.
  ASSERT_TRUE(stores().users.archive(ann));
  stores().users.purge(ann);
  // Ann's version 1 acknowledgment was the sole superseded one, as Bob never acknowledged.
  EXPECT_EQ(count("SELECT count(*) FROM superseded_acknowledgments"), 0);

  ASSERT_TRUE(stores().documents.archive(doc.ID));
  // purge returns the stored paths of the current and the superseded file; sorting keeps the check
  // independent of their order.
  std::vector<std::string> files = stores().documents.purge(doc.ID);
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"uploads/v1.pdf", "uploads/v2.pdf"}));
  EXPECT_EQ(count("SELECT count(*) FROM document_versions"), 0);
}

}  // namespace
}  // namespace veridy::testing
