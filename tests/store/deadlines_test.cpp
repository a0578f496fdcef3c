// The overdue and due-this-week counts against the same counts taken straight from the rows,
// over random mixes of document due dates, recipients' own dates (either side of the
// document's), acknowledgments, new versions and archived users and documents. The counts read
// the documents list's counters and only the overrides' rows, so a sign or window slip shows
// up here as a difference.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/due_date.h"
#include "base/timezone.h"
#include "support/store_fixture.h"

namespace veridy::store {
namespace {

using namespace std::chrono;
using testing::StoreTest;

// Pending recipients of active documents with the due date in force, active users only.
constexpr std::string_view kOraclePending =
    "SELECT asg.document_id, coalesce(asg.due_at, d.due_at) FROM assignments asg "
    "JOIN documents d ON d.id = asg.document_id AND d.deleted_at IS NULL "
    "JOIN users u ON u.id = asg.user_id AND u.deleted_at IS NULL "
    "WHERE coalesce(asg.due_at, d.due_at) IS NOT NULL AND NOT EXISTS (SELECT 1 FROM "
    "acknowledgments a WHERE a.document_id = asg.document_id AND a.user_id = asg.user_id)";

class DeadlinesTest : public StoreTest, public ::testing::WithParamInterface<unsigned> {
 protected:
  // A due date somewhere: long past, just past, later this week, just beyond the week, or far.
  std::optional<base::Time> randomDue(int nonePercent) {
    if (coin(nonePercent)) return std::nullopt;
    static constexpr hours kOffsets[] = {hours(-24 * 30), hours(-1), hours(30), hours(24 * 7 + 2),
                                         hours(24 * 60)};
    return now_ + kOffsets[std::uniform_int_distribution<std::size_t>(0, 4)(rng_)];
  }
  bool coin(int percent) { return std::uniform_int_distribution<int>(1, 100)(rng_) <= percent; }

  void fill() {
    std::vector<std::string> docs, users;
    for (int d = 0; d < 7; ++d) {
      docs.push_back(createDocument("Doc", "doc-" + std::to_string(d), "https://x.org",
                                    now_ - seconds(1000 - d)));
      DocumentDeadline deadline = stores().deadlines.forDocument(docs.back());
      deadline.DueAt = randomDue(30);
      stores().deadlines.setForDocument(docs.back(), deadline);
    }
    for (int u = 0; u < 12; ++u) users.push_back(createUser("User " + std::to_string(u)));
    for (const std::string& doc : docs) {
      std::set<std::string> chosen;
      std::map<std::string, std::optional<base::Time>> own;
      for (const std::string& u : users) {
        if (!coin(70)) continue;
        chosen.insert(u);
        if (coin(40)) own[u] = randomDue(0);
      }
      stores().assignments.replaceActive(doc, chosen);
      stores().deadlines.setOverrides(doc, own);
      for (const std::string& u : chosen) {
        if (coin(35)) acknowledge(doc, u);
      }
      // A new version to acknowledge again: the earlier acknowledgments no longer count.
      if (coin(25)) {
        const db::Document d = stores().documents.findActive(doc).value();
        ASSERT_TRUE(stores().documents.publishVersion(
            doc, DocumentChange{d.FriendlyName, d.LinkSlug, d.LinkTarget, std::nullopt}, "v2"));
        for (const std::string& u : chosen) {
          if (coin(20)) acknowledge(doc, u);
        }
      }
    }
    // An archived user and document keep their rows and drop out of every count.
    ASSERT_TRUE(stores().users.archive(users[0]));
    ASSERT_TRUE(stores().documents.archive(docs[0]));
  }

  std::map<std::string, std::int64_t> oracle(std::optional<base::Time> from, base::Time to) {
    std::map<std::string, std::int64_t> out;
    database().acquire()->each(kOraclePending, [&](const db::Row& r) {
      const base::Time due = r.time(1);
      if ((!from || due >= *from) && due < to) ++out[r.text(0)];
    });
    return out;
  }

  std::mt19937 rng_;
  const base::Time now_ = floor<seconds>(base::Now());
};

TEST_P(DeadlinesTest, CountsMatchTheRowsOverRandomMixesOfDueDates) {
  rng_.seed(GetParam());
  ASSERT_NO_FATAL_FAILURE(fill());
  const auto overdue = oracle(std::nullopt, now_);
  EXPECT_EQ(stores().deadlines.overdueByDocument(now_), overdue);
  DueCounts want;
  for (const auto& [id, n] : overdue) want.Overdue += n;
  const DueWindow week = dueThisWeekWindow(now_);
  for (const auto& [id, n] : oracle(week.From, week.To)) want.DueThisWeek += n;
  EXPECT_EQ(stores().deadlines.dueThisWeekByDocument(now_), oracle(week.From, week.To));
  const DueCounts got = stores().deadlines.counts(now_);
  EXPECT_EQ(got.Overdue, want.Overdue);
  EXPECT_EQ(got.DueThisWeek, want.DueThisWeek);
  EXPECT_EQ(static_cast<std::int64_t>(stores().deadlines.overdue(now_, 1000).size()), want.Overdue);
}

INSTANTIATE_TEST_SUITE_P(Seeds, DeadlinesTest, ::testing::Range(1u, 13u));

// "Due this week" ends at the midnight that closes the seventh day, today counted, where the
// organisation is: the same due date can be inside the week in one zone and outside in another.
TEST(DueThisWeek, TheWeekEndsAtMidnightInTheOrganisationsZone) {
  // Monday 10 March 2025, 20:00 UTC: 16:00 in New York, Tuesday 09:00 in Auckland.
  const base::Time now = sys_days{2025y / March / 10} + hours(20);
  const struct {
    const char* zone;
    const char* due;  // a date as the due-date field takes it
    bool acknowledged;
    bool dueThisWeek;
    bool overdue;
  } cases[] = {
      {"America/New_York", "2025-03-10", false, true, false},  // today, not over yet
      {"America/New_York", "2025-03-09", false, false, true},  // yesterday
      {"America/New_York", "2025-03-16", false, true, false},  // the seventh day
      {"America/New_York", "2025-03-17", false, false, false},  // the eighth
      {"America/New_York", "2025-03-12", true, false, false},  // acknowledged
      {"Pacific/Auckland", "2025-03-17", false, true, false},  // Auckland's seventh day
      {"Pacific/Auckland", "2025-03-18", false, false, false},
      {"Pacific/Auckland", "2025-03-10", false, false, true},  // already over there
      {"UTC", "2025-03-16", false, true, false},
      {"UTC", "2025-03-17", false, false, false},
  };
  for (const auto& c : cases) {
    base::ScopedDisplayZone zone(c.zone);
    const std::optional<base::Time> due = base::ParseDueDate(c.due);
    ASSERT_TRUE(due) << c.due;
    EXPECT_EQ(isDueThisWeek(due, c.acknowledged, now), c.dueThisWeek) << c.zone << " " << c.due;
    EXPECT_EQ(isOverdue(due, c.acknowledged, now), c.overdue) << c.zone << " " << c.due;
  }
  EXPECT_FALSE(isDueThisWeek(std::nullopt, false, now));
}

}  // namespace
}  // namespace veridy::store
