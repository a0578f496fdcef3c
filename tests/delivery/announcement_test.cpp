// An announcement cut into posts: every mention whole, once and in order, each post within the
// limit, the sentence first and "(continued)" after; the halves of a refused post; which
// refusals are taken for the post's length.

#include "delivery/announcement.h"

#include <gtest/gtest.h>

namespace veridy::delivery {
namespace {

std::vector<store::OutboxMention> mentions(int n) {
  std::vector<store::OutboxMention> out;
  for (int i = 0; i < n; ++i) {
    // Lengths vary, so the posts do not all break at the same place.
    out.push_back(
        {"user-" + std::to_string(i),
         "<@U" + std::to_string(i) + std::string(static_cast<std::size_t>(i % 7), 'x') + ">"});
  }
  return out;
}

TEST(AnnouncementParts, EveryMentionWholeOnceAndInOrderWithinTheLimit) {
  const std::string sentence =
      "250 people were asked to acknowledge \"Policy\" by Mar 31, 2025: https://v.example/doc/p";
  for (const std::size_t limit : {std::size_t{120}, std::size_t{500}, kChatPostLimit}) {
    for (const int n : {0, 1, 9, 250}) {
      SCOPED_TRACE("limit " + std::to_string(limit) + ", " + std::to_string(n) + " mentions");
      const auto all = mentions(n);
      const std::vector<AnnouncementPart> parts = announcementParts(sentence, all, limit);
      ASSERT_FALSE(parts.empty());
      std::vector<store::OutboxMention> posted;
      std::size_t total = 0;
      for (std::size_t i = 0; i < parts.size(); ++i) {
        EXPECT_EQ(parts[i].Head, i == 0 ? sentence : std::string(kContinued));
        if (i > 0) {
          EXPECT_FALSE(parts[i].Mentions.empty()) << "an empty continuation";
        }
        const std::string text = announcementText(parts[i].Head, parts[i].Mentions);
        EXPECT_LE(text.size(), limit) << text;
        total += text.size();
        posted.insert(posted.end(), parts[i].Mentions.begin(), parts[i].Mentions.end());
        // The next post's first mention did not fit into this one.
        if (i + 1 < parts.size()) {
          EXPECT_GT(text.size() + 1 + parts[i + 1].Mentions.front().Text.size(), limit);
        }
      }
      EXPECT_EQ(posted, all);
      if (!all.empty()) {
        EXPECT_EQ(
            announcementText(parts.front().Head, parts.front().Mentions).substr(sentence.size(), 1),
            "\n");
      }
      if (total <= limit) {
        EXPECT_EQ(parts.size(), 1u);
      }
    }
  }
}

TEST(AnnouncementParts, ASentenceThatFillsItsPostLeavesTheMentionsToTheNext) {
  const std::string sentence(95, 's');
  const auto all = mentions(3);
  const auto parts = announcementParts(sentence, all, 100);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_TRUE(parts[0].Mentions.empty());
  EXPECT_EQ(parts[1].Mentions, all);
  EXPECT_EQ(announcementText(parts[1].Head, parts[1].Mentions),
            "(continued)\n<@U0> <@U1x> <@U2xx>");
}

TEST(AnnouncementParts, ARefusedPostIsHalvedAndOnlyLengthRefusalsCount) {
  store::OutboxEntry entry;
  entry.Kind = std::string(store::kKindAnnouncement);
  entry.ChatText = "3 people were asked to acknowledge \"Policy\": https://v/doc/p";
  entry.Mentions = mentions(5);
  const auto [first, second] = halves(entry);
  EXPECT_EQ(first.ChatText, entry.ChatText);
  EXPECT_EQ(second.ChatText, kContinued);
  EXPECT_EQ(first.Mentions,
            std::vector<store::OutboxMention>(entry.Mentions.begin(), entry.Mentions.begin() + 2));
  EXPECT_EQ(second.Mentions,
            std::vector<store::OutboxMention>(entry.Mentions.begin() + 2, entry.Mentions.end()));
  EXPECT_EQ(second.Kind, entry.Kind);

  const std::string shortPost(kShortestRefusedForLength, 'x');
  const std::string longPost(kShortestRefusedForLength + 1, 'x');
  const struct {
    long status;
    const std::string& text;
    bool refused;
  } cases[] = {
      {413, shortPost, true}, {400, longPost, true},  {400, shortPost, false},
      {500, longPost, false}, {403, longPost, false},
  };
  for (const auto& c : cases) {
    notifier::Result result{"slack", "slack webhook returned status " + std::to_string(c.status)};
    result.Status = c.status;
    EXPECT_EQ(refusedForLength(result, c.text), c.refused) << c.status << " " << c.text.size();
  }
  notifier::Result accepted{"slack", std::nullopt};
  accepted.Status = 200;
  EXPECT_FALSE(refusedForLength(accepted, longPost));
}

}  // namespace
}  // namespace veridy::delivery
