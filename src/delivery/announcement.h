#pragma once
// A run's announcement: one post per chat channel in place of one per recipient, saying how
// many people were asked to acknowledge the document and naming those the channel can
// mention. A post that would be too long goes out as several, each complete: the sentence in
// the first, "(continued)" in the others, and a mention never split between two. A service
// that still refuses a post for its length gets it again in halves.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/models.h"
#include "notifier/notifier.h"
#include "store/outbox.h"

namespace veridy::delivery {

// Below what either service takes (Rocket.Chat's default message limit is 5,000 characters;
// Slack shortens or refuses texts past 4,000), with room for the JSON around the text. Counted
// in bytes, which are never fewer than the characters the services count.
inline constexpr std::size_t kChatPostLimit = 3000;

// A refusal with 400 is taken for one of length only above this size: a shorter post was
// refused for something else, and halving it again would only multiply the refusals.
inline constexpr std::size_t kShortestRefusedForLength = 500;

// What the posts after the first begin with.
inline constexpr std::string_view kContinued = "(continued)";

// One post of an announcement: its first line, and the mentions that follow it.
struct AnnouncementPart {
  std::string Head;
  std::vector<store::OutboxMention> Mentions;
};

// The text as posted: the head, then on one line the mentions separated by spaces.
std::string announcementText(std::string_view head,
                             const std::vector<store::OutboxMention>& mentions);

// The sentence and the mentions, in order, in as few posts of at most `limit` bytes as they
// fit in. A post holds at least one mention after the first; only a single mention longer
// than a post, or a sentence that is, makes a post longer than the limit.
std::vector<AnnouncementPart> announcementParts(const std::string& sentence,
                                                const std::vector<store::OutboxMention>& mentions,
                                                std::size_t limit = kChatPostLimit);

// The announcement rows of one run: for each chat channel of `dispatcher`, its parts as
// outbox rows of the document, naming the recipients the channel can mention, in order.
std::vector<store::OutboxEntry> announcementEntries(const notifier::Dispatcher& dispatcher,
                                                    const std::string& documentID,
                                                    const std::string& sentence,
                                                    const std::vector<db::User>& recipients,
                                                    std::size_t limit = kChatPostLimit);

// Whether the channel's answer to this post refused its length.
bool refusedForLength(const notifier::Result& result, std::string_view text);

// An announcement row's two halves: the first keeps its head and the first half of its
// mentions, the second says it continues and names the rest. Needs two mentions or more.
std::pair<store::OutboxEntry, store::OutboxEntry> halves(const store::OutboxEntry& entry);

}  // namespace veridy::delivery
