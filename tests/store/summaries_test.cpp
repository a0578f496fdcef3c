// Per-document recipient counts of the documents list.

#include "store/summaries.h"

#include <gtest/gtest.h>

#include "support/store_fixture.h"

namespace veridy::store {
namespace {

using testing::StoreTest;

struct Figures {
  std::string slug;
  std::int64_t total, green, yellow, red, sent;
  bool operator==(const Figures&) const = default;
};

void PrintTo(const Figures& f, std::ostream* os) {
  *os << f.slug << ": total " << f.total << ", green " << f.green << ", yellow " << f.yellow
      << ", red " << f.red << ", sent " << f.sent;
}

class SummariesTest : public StoreTest {
 protected:
  // Documents are created a second apart so that "newest first" is unambiguous.
  std::string addDocument(const std::string& slug, int secondsAgo) {
    return createDocument(slug, slug, "https://x.org",
                          base::Now() - std::chrono::seconds(secondsAgo));
  }

  std::vector<Figures> figures() {
    std::vector<Figures> out;
    for (const auto& s : documentSummaries(database())) {
      out.push_back({s.Document.LinkSlug, s.TotalAssigned, s.Green, s.Yellow, s.Red, s.Sent});
    }
    return out;
  }
};

TEST_F(SummariesTest, CountsColoursOfActiveRecipients) {
  const std::string handbook = addDocument("handbook", 3);
  const std::string onlyArchived = addDocument("only-archived", 2);
  ASSERT_TRUE(stores().documents.archive(addDocument("archived-doc", 1)));
  const std::string fresh = addDocument("fresh", 0);

  const std::string acked = createUser("U"), viewed = createUser("U"), untouched = createUser("U");
  const std::string gone = createUser("U");
  for (const auto& u : {acked, viewed, untouched, gone}) assign(handbook, u);
  recordOpening(handbook, acked);
  recordOpening(handbook, acked);  // several openings still count once
  acknowledge(handbook, acked);
  recordOpening(handbook, viewed);
  recordOpening(handbook, gone);
  acknowledge(handbook, gone);
  assign(onlyArchived, gone);
  acknowledge(onlyArchived, gone);
  // Sent counts every logged notification, including those to a recipient archived since.
  recordNotification(handbook, acked, "email");
  recordNotification(handbook, acked, "slack");
  recordNotification(handbook, gone, "email");
  ASSERT_TRUE(stores().users.archive(gone));

  const std::vector<Figures> expected = {
      {"fresh", 0, 0, 0, 0, 0},
      {"only-archived", 0, 0, 0, 0, 0},
      {"handbook", 3, 1, 1, 1, 3},
  };
  EXPECT_EQ(figures(), expected);

  // Acknowledging moves a viewer from yellow to green, never both.
  acknowledge(handbook, viewed);
  EXPECT_EQ(figures()[2], (Figures{"handbook", 3, 2, 0, 1, 3}));

  // Archiving a recipient takes them out of every total.
  ASSERT_TRUE(stores().users.archive(untouched));
  EXPECT_EQ(figures()[2], (Figures{"handbook", 2, 2, 0, 0, 3}));
  (void)fresh;
}

}  // namespace
}  // namespace veridy::store
