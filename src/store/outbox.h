#pragma once
// The outbox: every outgoing message (document notifications, reminders, the daily report) is a
// row here from the transaction that decides to send it until a channel accepted it. One row is
// one message on one channel, so an outage of one channel never holds back or repeats another.
//
// Life of a row: "queued" (or "sending" when the deciding request delivers it at once) ->
// "sending" while a worker holds it -> removed once accepted (the notification log then records
// it), "retrying" after a transient failure until its next attempt, "failed" once the failure
// was permanent or the attempts ran out. A "sending" row names its claimant (one per process
// start) and the time of its claim; a process queues again only the rows of claimants that are
// gone: the at-least-once edge, taken only when the peer's answer was lost.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/timefmt.h"
#include "db/database.h"

namespace veridy::store {

inline constexpr std::string_view kOutboxQueued = "queued";
inline constexpr std::string_view kOutboxSending = "sending";
inline constexpr std::string_view kOutboxRetrying = "retrying";
inline constexpr std::string_view kOutboxFailed = "failed";

inline constexpr std::string_view kKindNotification = "notification";
inline constexpr std::string_view kKindReminder = "reminder";
inline constexpr std::string_view kKindReport = "report";
// A fresh personal link a recipient asked for after theirs expired; sent by e-mail only.
inline constexpr std::string_view kKindNewLink = "new-link";
// One chat post about a document for all of a run's recipients at once, naming those the
// channel can mention; it has no recipient of its own.
inline constexpr std::string_view kKindAnnouncement = "announcement";
// An administrator's link to choose a password: asked for on the sign-in page, or the invitation
// sent when the account was added. E-mail only, to the account's own address; the row never
// holds the link itself (delivery/account_mail.h).
inline constexpr std::string_view kKindPasswordReset = "password-reset";
inline constexpr std::string_view kKindInvitation = "invitation";

// A person an announcement names, and the words that name them on its channel ("<@U123>").
struct OutboxMention {
  std::string UserID;
  std::string Text;

  bool operator==(const OutboxMention&) const = default;
};

struct OutboxEntry {
  std::string ID;
  std::string Kind;
  std::optional<std::string> DocumentID;  // none for the daily report
  std::optional<std::string> UserID;
  std::string Channel;
  // The recipient as it was when the message was decided.
  std::string RecipientName;
  std::optional<std::string> RecipientEmail;
  std::optional<std::string> SlackHandle;
  std::optional<std::string> RocketChatUsername;
  std::string Subject;
  std::string Body;
  std::string HTMLBody;
  std::string ChatText;
  std::string Status;
  std::int64_t Attempts = 0;
  std::optional<base::Time> NextAttemptAt;
  std::optional<std::string> LastError;
  base::Time CreatedAt{};
  std::optional<std::string> RunID;  // the notification run that queued it
  // An announcement's mentions, in the order they are posted; empty for any other row.
  std::vector<OutboxMention> Mentions;
};

// One channel's share of a notification run: its messages by state, accepted ones included.
struct RunChannelProgress {
  std::string Channel;
  std::int64_t Queued = 0;  // queued and sending
  std::int64_t Sent = 0;
  std::int64_t Retrying = 0;
  std::int64_t Failed = 0;
};

// A notification run that still has messages queued, sending or waiting for a retry.
struct RunProgress {
  std::string RunID;
  std::string DocumentID;
  std::string DocumentName;
  base::Time StartedAt{};
  std::vector<RunChannelProgress> Channels;  // in channel-name order
};

// A row of the settings page's list, with the document's name when there is one.
struct OutboxListing {
  OutboxEntry Entry;
  std::string DocumentName;
};

// A document with messages in the outbox, as the page's filters name it.
struct OutboxDocument {
  std::string ID;
  std::string Name;
};

struct OutboxCounts {
  std::int64_t Queued = 0;  // queued and sending
  std::int64_t Retrying = 0;
  std::int64_t Failed = 0;
};

class Outbox {
 public:
  explicit Outbox(db::Database& database) : db_(database) {}

  // Writes the entries inside the caller's transaction, "queued" for the workers; with a
  // claimant, "sending" and held by it (the caller delivers them itself). Gives each its id and
  // times.
  static void enqueue(db::Connection& c, std::vector<OutboxEntry>& entries, base::Time now,
                      std::string_view claimant = {});
  // The same in a transaction of its own; for groups (one per recipient), all groups in one.
  void enqueueAll(std::vector<OutboxEntry>& entries, std::string_view claimant = {});
  void enqueueAll(std::vector<std::vector<OutboxEntry>>& groups, std::string_view claimant = {});

  // Takes up to `limit` rows whose attempt is due at `now`, oldest due first, and marks them
  // "sending" for `claimant` in the same transaction, so no two workers take the same row.
  std::vector<OutboxEntry> claimDue(base::Time now, std::int64_t limit, std::string_view claimant);

  // When the next queued or retrying row falls due; none when there is none.
  std::optional<base::Time> nextDue();

  // The outcomes of attempts. Accepted: the row goes, and in the same transaction a document
  // message is recorded: in the notification log once for each of `reached` (the people it
  // reached: an e-mail's recipient, those a chat post mentioned), and a chat post in the chat
  // posts whether or not it mentioned anyone. Unreachable: the channel has no way to reach the
  // recipient; the row goes without a trace. Each commits with whatever other outcomes arrive
  // at the same moment.
  void markAccepted(const OutboxEntry& entry, base::Time now,
                    const std::vector<std::string>& reached);
  void markUnreachable(const OutboxEntry& entry);
  void markRetrying(const OutboxEntry& entry, std::int64_t attempts, base::Time next,
                    std::string_view error);
  void markFailed(const OutboxEntry& entry, std::int64_t attempts, std::string_view error);
  // A held row that its channel refused as too long gives way to `parts`, which together say
  // what it said: in one transaction the row goes and the parts come, held ("sending") by the
  // row's claimant, with their ids and times given. Empty (and nothing changed) when the row is
  // no longer held.
  std::vector<OutboxEntry> replaceWithParts(const OutboxEntry& entry,
                                            std::vector<OutboxEntry> parts);

  // A reminder is still wanted while its recipient is assigned and pending, and both the
  // document and the recipient are active.
  bool reminderStillWanted(const OutboxEntry& entry);

  // At start, before any worker runs: "sending" rows of other claimants are queued again when
  // their claim is older than `claimedBefore`, or whatever their age when `othersAreGone` (this
  // process holds the database alone, so every other claimant has ended).
  std::int64_t requeueInterrupted(std::string_view self, base::Time claimedBefore,
                                  bool othersAreGone);
  // At stop: the rows `claimant` still holds without having attempted them go back to the queue.
  std::int64_t releaseClaims(std::string_view claimant);

  // The notification runs that still have messages on their way, newest first; one document's
  // only when `documentID` is given.
  std::vector<RunProgress> runsInProgress(
      const std::optional<std::string>& documentID = std::nullopt);

  // The settings page: rows not yet accepted, newest first, one page at a time.
  std::vector<OutboxListing> list(std::int64_t limit, std::int64_t offset);
  OutboxCounts counts();

  // "retry now": a retrying or failed row is due at once. False when no such row exists.
  bool retryNow(std::string_view id, base::Time now);
  // "retry all failed": every failed row of the document and on the channel, each filter
  // left open when absent, is due at once; its attempts so far are kept. The number of rows.
  std::int64_t retryFailed(const std::optional<std::string>& documentID,
                           const std::optional<std::string>& channel, base::Time now);
  // The documents with failed rows, by name.
  std::vector<OutboxDocument> failedDocuments();
  // "discard": a row that no worker holds goes. False when no such row exists.
  bool discard(std::string_view id);

 private:
  db::Database& db_;
};

}  // namespace veridy::store
