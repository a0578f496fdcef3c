// "Retry all failed" below the page: which rows the filters take, what the taken rows keep, and
// the documents the page offers as a filter; what an accepted message records, and the split of
// a held row.

#include "store/outbox.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/uuid.h"
#include "support/store_fixture.h"

namespace veridy::store {
namespace {

class OutboxTest : public testing::StoreTest {
 protected:
  // One message in the state a delivery leaves it in: "failed" after `attempts`, or
  // "retrying" with its next attempt an hour away.
  void seed(const std::optional<std::string>& documentID, const std::string& channel,
            std::string_view status, std::int64_t attempts = 3) {
    OutboxEntry e;
    e.Kind = documentID ? kKindNotification : kKindReport;
    e.DocumentID = documentID;
    e.Channel = channel;
    e.RecipientName = "Ann";
    e.Subject = "Veridy: Policy";
    e.Body = "body";
    e.ChatText = "chat";
    std::vector<OutboxEntry> entries{e};
    stores().outbox.enqueueAll(entries, kOutboxSending);
    if (status == kOutboxFailed) {
      stores().outbox.markFailed(entries[0], attempts, "535 authentication failed");
    } else {
      stores().outbox.markRetrying(entries[0], attempts, base::Now() + std::chrono::hours(1),
                                   "connection refused");
    }
  }

  // "document/channel status" of every row, in a fixed order; "-" for the daily report.
  std::string rows() {
    std::string out;
    database().acquire()->each(
        "SELECT coalesce((SELECT friendly_name FROM documents d WHERE d.id = document_id), '-'), "
        "channel, status FROM outbox ORDER BY 1, 2, 3",
        [&](const db::Row& r) {
          out += (out.empty() ? "" : ", ") + r.text(0) + "/" + r.text(1) + " " + r.text(2);
        });
    return out;
  }
};

TEST_F(OutboxTest, RetryFailedTakesTheFailedRowsBothFiltersMatch) {
  const std::string policy = createDocument("Policy", "policy");
  const std::string handbook = createDocument("Handbook", "handbook");
  const std::optional<std::string> all;
  const struct {
    const char* name;
    std::optional<std::string> document, channel;
    std::int64_t taken;
    const char* after;
  } cases[] = {
      {"everything failed", all, all, 4,
       "-/slack queued, Handbook/slack queued, Policy/email queued, Policy/slack queued, "
       "Policy/slack retrying"},
      {"one document", policy, all, 2,
       "-/slack failed, Handbook/slack failed, Policy/email queued, Policy/slack queued, "
       "Policy/slack retrying"},
      {"one channel, the daily report's rows too", all, "slack", 3,
       "-/slack queued, Handbook/slack queued, Policy/email failed, Policy/slack queued, "
       "Policy/slack retrying"},
      {"both", policy, "slack", 1,
       "-/slack failed, Handbook/slack failed, Policy/email failed, Policy/slack queued, "
       "Policy/slack retrying"},
      {"a document without failed rows", base::NewUUID(), all, 0,
       "-/slack failed, Handbook/slack failed, Policy/email failed, Policy/slack failed, "
       "Policy/slack retrying"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    database().acquire()->exec("DELETE FROM outbox");
    seed(policy, "email", kOutboxFailed);
    seed(policy, "slack", kOutboxFailed);
    seed(policy, "slack", kOutboxRetrying);
    seed(handbook, "slack", kOutboxFailed);
    seed(std::nullopt, "slack", kOutboxFailed);
    const base::Time now = std::chrono::floor<std::chrono::seconds>(base::Now());

    EXPECT_EQ(stores().outbox.retryFailed(c.document, c.channel, now), c.taken);
    EXPECT_EQ(rows(), c.after);
    // Taken rows keep their count of attempts and are due at once, ahead of the retrying row.
    EXPECT_EQ(database().acquire()->scalar("SELECT count(*) FROM outbox WHERE attempts <> 3"), 0);
    if (c.taken > 0) {
      EXPECT_EQ(stores().outbox.nextDue(), now);
    }
  }
}

TEST_F(OutboxTest, FailedDocumentsAreThoseWithFailedRowsByName) {
  const std::string zulu = createDocument("Zulu", "zulu");
  const std::string alpha = createDocument("Alpha", "alpha");
  const std::string waiting = createDocument("Waiting", "waiting");
  createDocument("Quiet", "quiet");
  seed(zulu, "email", kOutboxFailed);
  seed(zulu, "slack", kOutboxFailed);
  seed(alpha, "slack", kOutboxFailed);
  seed(waiting, "slack", kOutboxRetrying);
  seed(std::nullopt, "email", kOutboxFailed);

  std::vector<std::string> listed;
  for (const OutboxDocument& d : stores().outbox.failedDocuments())
    listed.push_back(d.ID + " " + d.Name);
  EXPECT_EQ(listed, (std::vector<std::string>{alpha + " Alpha", zulu + " Zulu"}));
}

// An accepted message credits the people it reached and nobody else; every chat post is also
// recorded as a post, so a run's progress counts messages, an announcement once whoever it named.
TEST_F(OutboxTest, AcceptanceCreditsWhomItReachedAndCountsEachMessageOnce) {
  const std::string doc = createDocument("Policy", "policy");
  const std::string ann = createUser("Ann"), bob = createUser("Bob");
  const auto message = [&](std::string_view kind, const std::string& channel,
                           std::optional<std::string> user) {
    OutboxEntry e;
    e.Kind = std::string(kind);
    e.DocumentID = doc;
    e.UserID = std::move(user);
    e.Channel = channel;
    e.RunID = "run-1";
    return e;
  };
  std::vector<OutboxEntry> entries{message(kKindNotification, "email", ann),
                                   message(kKindNotification, "slack", bob),
                                   message(kKindAnnouncement, "slack", std::nullopt),
                                   message(kKindAnnouncement, "rocketchat", std::nullopt)};
  entries[2].Mentions = {{ann, "<@ann>"}, {bob, "<@bob>"}};
  stores().outbox.enqueueAll(entries, "me");
  Outbox& outbox = stores().outbox;
  outbox.markAccepted(entries[0], base::Now(), {ann});
  outbox.markAccepted(entries[1], base::Now(), {});  // bob has no handle: a channel post
  outbox.markAccepted(entries[2], base::Now(), {ann, bob});

  std::string credits;
  database().acquire()->each(
      "SELECT u.name || ':' || l.channel FROM notification_logs l JOIN users u ON u.id = l.user_id "
      "ORDER BY 1",
      [&](const db::Row& r) { credits += r.text(0) + " "; });
  EXPECT_EQ(credits, "Ann:email Ann:slack Bob:slack ");
  std::vector<std::string> posts;
  database().acquire()->each("SELECT kind || ':' || mentions FROM chat_posts ORDER BY 1",
                             [&](const db::Row& r) { posts.push_back(r.text(0)); });
  EXPECT_EQ(posts, (std::vector<std::string>{"announcement:2", "notification:0"}));

  const std::vector<RunProgress> runs = outbox.runsInProgress(doc);
  ASSERT_EQ(runs.size(), 1u);
  std::string progress;
  for (const RunChannelProgress& c : runs[0].Channels)
    progress += c.Channel + " " + std::to_string(c.Queued) + "/" + std::to_string(c.Sent) + " ";
  EXPECT_EQ(progress, "email 0/1 rocketchat 1/0 slack 0/2 ");

  // A split takes only a row its claimant still holds, and keeps it held by the same claimant.
  OutboxEntry half = entries[3];
  half.Mentions = {{ann, "@ann"}};
  const std::vector<OutboxEntry> parts = outbox.replaceWithParts(entries[3], {half, half});
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(database().acquire()->scalar(
                "SELECT count(*) FROM outbox WHERE claimed_by = 'me' AND status = 'sending' AND "
                "kind = 'announcement' AND mentions IS NOT NULL"),
            2);
  EXPECT_EQ(outbox.claimDue(base::Now(), 10, "other").size(), 0u);
  outbox.markFailed(parts[0], 1, "slack webhook returned status 403");
  EXPECT_TRUE(outbox.replaceWithParts(parts[0], {half, half}).empty());
  EXPECT_EQ(rows(), "Policy/rocketchat failed, Policy/rocketchat sending");
}

}  // namespace
}  // namespace veridy::store
