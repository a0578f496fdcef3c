// What the stores decide themselves, below any page: the outcomes of a restore and of an
// acknowledgment that meets a changed row, and the context a failed statement comes out with.

#include "store/stores.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "base/uuid.h"
#include "support/store_fixture.h"

namespace veridy::store {
namespace {

using testing::StoreTest;

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST_F(StoreTest, RestoreOutcomes) {
  const std::string free = createDocument("Free", "free");
  ASSERT_TRUE(stores().documents.archive(free));
  const std::string active = createDocument("Active", "active");
  const std::string clashing = createDocument("Old handbook", "handbook");
  ASSERT_TRUE(stores().documents.archive(clashing));
  createDocument("New handbook", "handbook");

  const struct {
    std::string id;
    RestoreOutcome want;
    bool archivedAfter;
  } cases[] = {
      {free, RestoreOutcome::kRestored, false},
      {active, RestoreOutcome::kGone, false},
      {clashing, RestoreOutcome::kSlugTaken, true},  // the active document keeps its slug
      {"no-such-id", RestoreOutcome::kGone, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stores().documents.restore(c.id), c.want) << c.id;
    EXPECT_EQ(stores().documents.findArchived(c.id).has_value(), c.archivedAfter) << c.id;
  }
}

// The link was checked before; the acknowledgment checks again inside its own transaction.
TEST_F(StoreTest, AcknowledgmentRechecksDocumentAndUser) {
  const struct {
    bool archiveDocument, archiveUser;
    AckOutcome want;
  } cases[] = {
      {false, false, AckOutcome::kRecorded},
      {true, false, AckOutcome::kDocumentGone},
      {false, true, AckOutcome::kUserGone},
  };
  for (const auto& c : cases) {
    const std::string doc = createDocument("Policy", base::NewUUID());
    const std::string user = createUser("Ann");
    assign(doc, user);
    if (c.archiveDocument) {
      ASSERT_TRUE(stores().documents.archive(doc));
    }
    if (c.archiveUser) {
      ASSERT_TRUE(stores().users.archive(user));
    }

    EXPECT_EQ(stores().acknowledgments.acknowledge(doc, user, Origin{}), c.want);
    EXPECT_EQ(stores().acknowledgments.acknowledgedAt(doc, user).has_value(),
              c.want == AckOutcome::kRecorded);
  }
}

// A failure that is not one of the outcomes a store names is thrown with the store's context,
// never turned into an outcome.
TEST_F(StoreTest, FailedStatementsComeOutWithTheirContext) {
  const std::string doc = createDocument("Policy", "policy");
  const std::string user = createUser("Ann");
  const struct {
    std::string table;
    std::function<void()> call;
    std::string context;
  } cases[] = {
      {"documents", [&] { stores().documents.findActive(doc); }, "load document"},
      {"documents", [&] { stores().documents.restore(doc); }, "restore document"},
      {"acknowledgments", [&] { stores().acknowledgments.acknowledge(doc, user, Origin{}); },
       "record acknowledgment"},
      {"access_logs", [&] { stores().accessLogs.record(doc, user, Origin{}); },
       "record document access"},
      {"assignments", [&] { stores().assignments.replaceActive(doc, {user}); }, "save assignments"},
  };
  for (const auto& c : cases) {
    database().acquire()->execScript("ALTER TABLE " + c.table + " RENAME TO away");
    try {
      c.call();
      ADD_FAILURE() << c.context << ": no error";
    } catch (const std::exception& e) {
      EXPECT_THAT(e.what(), StartsWith(c.context + ": ")) << c.table;
      EXPECT_THAT(e.what(), HasSubstr(database().engine() == db::Engine::kSQLite
                                          ? "no such table: " + c.table
                                          : "relation \"" + c.table + "\" does not exist"))
          << c.table;
    }
    database().acquire()->execScript("ALTER TABLE away RENAME TO " + c.table);
  }
}

}  // namespace
}  // namespace veridy::store
