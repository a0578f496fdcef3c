/*
 * Turns a run into outbox rows for its chat channels and splits a row whose post proves too long.
 * announcementEntries collects the mentions each channel can write, announcementParts spreads them
 * over posts, and each part becomes one row. The sizes counted there follow the separators
 * announcementText writes, so the two must change together. After a refusal, refusedForLength
 * tells whether length was the cause and halves makes the two rows to try instead.
 */
#include "delivery/announcement.h"

namespace veridy::delivery {

std::string announcementText(std::string_view head,
                             const std::vector<store::OutboxMention>& mentions) {
  std::string text(head);
  for (std::size_t i = 0; i < mentions.size(); ++i) {
    text += i == 0 ? '\n' : ' ';
    text += mentions[i].Text;
  }
  return text;
}

std::vector<AnnouncementPart> announcementParts(const std::string& sentence,
                                                const std::vector<store::OutboxMention>& mentions,
                                                std::size_t limit) {
  // The first part exists even without mentions. With a limit of 30, a sentence of 20 bytes and
  // five mentions of 5, the first part ends at 26 bytes with one mention; the next starts at 11
  // for "(continued)" and reaches 29 with three; the fifth mention opens a third part.
  std::vector<AnnouncementPart> parts{{sentence, {}}};
  std::size_t size = sentence.size();
  for (const store::OutboxMention& m : mentions) {
    const std::size_t grows = 1 + m.Text.size();  // the line break or space before it
    AnnouncementPart& current = parts.back();
    const bool emptyContinuation = parts.size() > 1 && current.Mentions.empty();
    if (size + grows > limit && !emptyContinuation) {
      parts.push_back({std::string(kContinued), {}});
      size = kContinued.size();
    }
    // push_back may have moved the parts and left `current` dangling, so back() is asked again.
    // The mention that did not fit lands in the new part at once.
    parts.back().Mentions.push_back(m);
    size += grows;
  }
  return parts;
}

std::vector<store::OutboxEntry> announcementEntries(const notifier::Dispatcher& dispatcher,
                                                    const std::string& documentID,
                                                    const std::string& sentence,
                                                    const std::vector<db::User>& recipients,
                                                    std::size_t limit) {
  std::vector<store::OutboxEntry> out;
  for (const auto& n : dispatcher.notifiers()) {
    const std::string channel = n->Channel();
    if (channel == notifier::kChannelEmail) continue;
    std::vector<store::OutboxMention> mentions;
    for (const db::User& user : recipients) {
      // The channel's own words for the person, exactly as a post to them alone would write.
      if (std::string text = n->Mention(user); !text.empty())
        mentions.push_back({user.ID, std::move(text)});
    }
    // When the channel can mention nobody there is still one part, so the sentence goes out
    // without names.
    for (AnnouncementPart& part : announcementParts(sentence, mentions, limit)) {
      store::OutboxEntry e;
      e.Kind = std::string(store::kKindAnnouncement);
      e.DocumentID = documentID;
      e.Channel = channel;
      e.ChatText = std::move(part.Head);
      e.Mentions = std::move(part.Mentions);
      out.push_back(std::move(e));
    }
  }
  return out;
}

bool refusedForLength(const notifier::Result& result, std::string_view text) {
  if (result.IsSuccess()) return false;
  // 413 means the content is too large whatever its size; 400 covers many errors and counts only
  // from 501 bytes up. `text` has to be the whole post, mentions included.
  return result.Status == 413 || (result.Status == 400 && text.size() > kShortestRefusedForLength);
}

std::pair<store::OutboxEntry, store::OutboxEntry> halves(const store::OutboxEntry& entry) {
  // Rounds down: five mentions become two and three. A single mention would leave the second half
  // as long a list as before, so repeated halving would never end.
  const auto middle =
      entry.Mentions.begin() + static_cast<std::ptrdiff_t>(entry.Mentions.size() / 2);
  // Both start as full copies, so every field other than the mentions and the second's text is the
  // same as in the entry.
  std::pair<store::OutboxEntry, store::OutboxEntry> out{entry, entry};
  out.first.Mentions.assign(entry.Mentions.begin(), middle);
  out.second.Mentions.assign(middle, entry.Mentions.end());
  out.second.ChatText = std::string(kContinued);
  return out;
}

}  // namespace veridy::delivery
