#pragma once
// What recipients did and what was sent to them: the access log (every opening), the
// acknowledgments (at most one per recipient and document) and the notification log.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "db/database.h"
#include "db/models.h"

namespace veridy::store {

// Who did something with which document, and when: the dashboard's recent lists.
struct RecentEvent {
  std::string DocumentName;
  std::string UserName;
  std::string Channel;  // notifications only
  std::optional<base::Time> At;
  // A chat post that mentioned nobody: it reached a room, not the person (UserName is empty).
  bool ChannelPost = false;
  std::string DocumentID{};
  std::string UserID{};      // empty for a channel post
  bool UserActive = false;   // the user is not archived: their edit page exists
};

using CountsByID = std::unordered_map<std::string, std::int64_t>;

// Where the request that opened or acknowledged came from.
struct Origin {
  std::string IP;
  std::string UserAgent;
};

class AccessLogs {
 public:
  explicit AccessLogs(db::Database& database) : db_(database) {}

  // Writes one opening now, through the writers' queue: many recipients opening links at once
  // must not meet in SQLite's busy handler.
  void record(const std::string& documentID, const std::string& userID, const Origin& origin);
  bool hasOpened(const std::string& documentID, const std::string& userID);

 private:
  db::Database& db_;
};

// Openings of the document itself rather than of its page: the file downloaded through the
// recipient's link, or the recipient sent on to a link document's target. They are evidence that
// the document was reached, and a document may require one before its acknowledgment.
class FileOpenings {
 public:
  explicit FileOpenings(db::Database& database) : db_(database) {}

  // Writes one opening now with its audit chain entry, in one grouped commit. False when the
  // document was archived or purged meanwhile: nothing is written then.
  bool record(const std::string& documentID, const std::string& userID, const Origin& origin);

  // The recipient's first opening of the document's current version.
  std::optional<base::Time> firstOfCurrentVersion(const std::string& documentID, const std::string& userID);
  // The first opening of one version, as stored.
  std::optional<std::string> firstOfVersion(const std::string& documentID, const std::string& userID,
                                            std::int64_t version);

 private:
  db::Database& db_;
};

enum class AckOutcome {
  kRecorded,      // stored now, or found stored by an earlier press
  kDocumentGone,  // archived or purged since the link was checked
  kUserGone,      // archived or purged since the link was checked
  kVersionChanged,  // a newer version was published since the page was shown; nothing stored
  kNotOpened,  // the document requires an opening of itself first, and none is recorded
};

// An acknowledgment as a receipt names it: the texts exactly as stored and chained.
struct AcknowledgmentRecord {
  std::string ID;
  std::string AcknowledgedAt;  // the stored text
  std::string ContentSha256;   // empty when not recorded
  std::int64_t ChainPosition = 0;
  std::string ChainEntryHash;
  std::int64_t Version = 1;  // the document's version that was acknowledged
};

class Acknowledgments {
 public:
  explicit Acknowledgments(db::Database& database) : db_(database) {}

  std::optional<base::Time> acknowledgedAt(const std::string& documentID, const std::string& userID);

  // Records the acknowledgment in one transaction that checks again that document and user
  // are active, and, when `shownVersion` is given, that it is still the document's version (so
  // that a press on a page shown before a revision does not acknowledge the revision); a
  // second press changes nothing.
  AckOutcome acknowledge(const std::string& documentID, const std::string& userID, const Origin& origin,
                         std::optional<std::int64_t> shownVersion = std::nullopt);

  std::optional<AcknowledgmentRecord> record(const std::string& documentID, const std::string& userID);

  // Everyone who acknowledged the document.
  std::unordered_set<std::string> acknowledgedUserIDs(const std::string& documentID);

  std::vector<RecentEvent> recent(int limit);
  CountsByID countsByDocument();
  CountsByID countsByUser();

 private:
  db::Database& db_;
};

// One delivery that reached a person: to whom, about which document, over which channel
// ("email", or a chat channel whose post mentioned them).
struct NotificationRecord {
  std::string DocumentID;
  std::string UserID;
  std::string Channel;
};

class NotificationLogs {
 public:
  explicit NotificationLogs(db::Database& database) : db_(database) {}

  // Writes every successful delivery of a run in one transaction, sent now.
  void recordAll(const std::vector<NotificationRecord>& records);
  void record(const std::string& documentID, const std::string& userID, const std::string& channel) {
    recordAll({{documentID, userID, channel}});
  }

  // The newest deliveries to people and chat posts that mentioned nobody, newest first.
  std::vector<RecentEvent> recent(int limit);
  CountsByID countsByDocument();

 private:
  db::Database& db_;
};

}  // namespace veridy::store
