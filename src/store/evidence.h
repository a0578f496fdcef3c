#pragma once
// The record of who received, opened and acknowledged what, read for exports and the evidence
// page: one row per recipient of a document, or per document of a recipient, with everything
// the access log, the acknowledgment and the notification log hold for that pair.
//
// Each listing is one statement whose rows are handed to the caller as they are read, so a
// document with tens of thousands of recipients is never held in memory, and every row comes
// from the same snapshot of the database.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/timefmt.h"
#include "db/database.h"
#include "store/audit_chain.h"
#include "store/status.h"

namespace veridy::store {

// What happened between one recipient and one document.
struct Engagement {
  std::optional<base::Time> FirstOpened;
  std::optional<base::Time> LastOpened;
  std::int64_t Openings = 0;
  std::optional<base::Time> AcknowledgedAt;
  std::string AckIP;  // of the acknowledgment; empty without one
  std::string AckUserAgent;
  // Deliveries that reached the recipient, per channel: e-mails to them, and chat posts that
  // mentioned them (a post that mentioned nobody counts for the document, not for them).
  std::int64_t EmailsSent = 0;
  std::int64_t SlackSent = 0;
  std::int64_t RocketChatSent = 0;
  // The acknowledgment's record in the audit chain: the content it named, and its entry.
  std::string AckContentSha256;
  std::int64_t AckChainPosition = 0;  // 0 without an acknowledgment
  std::int64_t AckVersion = 0;        // the document version acknowledged; 0 without one
  // Acknowledgments of the document's earlier versions, oldest version first.
  struct Earlier {
    std::int64_t Version = 1;
    base::Time At{};
  };
  std::vector<Earlier> EarlierAcks;
  // Openings of the document itself (its file, or its link followed), of the current version.
  std::optional<base::Time> DocumentOpenedFirst{};
  std::int64_t DocumentOpenings = 0;

  RecipientStatus status() const { return recipientStatus(AcknowledgedAt, LastOpened); }
};

// One assigned recipient of a document, archived or not.
struct RecipientEvidence {
  std::string Name;
  std::string Email;  // empty when the user has none
  bool Archived = false;
  Engagement Activity;
};

// One document a recipient is assigned to or has a history with.
struct DocumentEvidence {
  std::string DocumentName;
  std::string Slug;
  bool DocumentArchived = false;
  bool Assigned = false;  // false: unassigned since, but opened, acknowledged or notified before
  Engagement Activity;
};

// A document's chat posts that mentioned nobody, per channel: they reached the room, not a
// person, so no recipient is credited with them.
struct ChannelPosts {
  std::int64_t Slack = 0;
  std::int64_t RocketChat = 0;
};

class Evidence {
 public:
  explicit Evidence(db::Database& database) : db_(database) {}

  // Every assigned recipient of the document, ordered by name without regard to ASCII case.
  // `head`, when given, is set to the audit chain's head before the first row, read from the
  // same snapshot as the rows.
  // `posts`, when given, is set to the document's channel posts from the same snapshot.
  void eachRecipient(const std::string& documentID,
                     const std::function<void(const RecipientEvidence&)>& fn,
                     ChainHead* head = nullptr, ChannelPosts* posts = nullptr);

  // Every document the user is assigned to or has opened, acknowledged or been notified
  // about, ordered by the document's name without regard to ASCII case.
  void eachDocument(const std::string& userID,
                    const std::function<void(const DocumentEvidence&)>& fn, ChainHead* head = nullptr);

 private:
  db::Database& db_;
};

}  // namespace veridy::store
