#pragma once
// The audit chain: an append-only ledger in which every acknowledgment, every opening and every
// purge is an entry whose hash covers the entry before it. Editing, deleting, adding or
// reordering a recorded row afterwards breaks the chain at that row, and the chain head (the
// last entry's position and hash), once written down elsewhere, pins everything before it.
//
// Encoding, version 1 (stable: stored hashes depend on it). A field is written as a netstring,
// "<decimal byte length>:<bytes>,"; a missing value is written as the empty string. SHA-256
// digests are 64 lower-case hex digits.
//   row digest, acknowledgment: SHA-256 of the fields "veridy-acknowledgment-v1", id,
//     document_id, user_id, acknowledged_at, ip, user_agent, content_sha256
//   row digest, opening:        SHA-256 of "veridy-opening-v1", id, document_id, user_id,
//     accessed_at, ip, user_agent
//   A row recorded under version 2 or later of its document (see store::Documents::
//   publishVersion) is digested as above with "veridy-acknowledgment-v2" / "veridy-opening-v2"
//   first and the version (decimal) appended, so that its version is covered too; rows of a
//   document's first version keep the encoding above, which every earlier row was chained with.
//   row digest, file opening:   SHA-256 of "veridy-file-opening-v1", id, document_id, user_id,
//     opened_at, ip, user_agent, version (decimal)
//   row digest, purge:          SHA-256 of "veridy-purge-v2", kind, record_id, at, and the
//     positions of the chained rows the purge removed, ascending, in decimal joined by ","
//     (empty when it removed none). Purges written before that are "veridy-purge-v1", kind,
//     record_id, at, and still verify; they account for the rows they name without listing them.
//   entry hash:                 SHA-256 of "veridy-chain-v1", position (decimal), kind,
//     record_id, document_id, user_id, at, row digest, previous entry's hash (64 zeros before
//     the first entry)
// Times are the texts stored in the database ("2026-12-16 09:30:00.123456789+00:00").
// An opening or acknowledgment of an earlier version is verified where publishing a new version
// moved it (superseded_access_logs, superseded_acknowledgments), unchanged.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"

namespace veridy::store {

inline constexpr std::string_view kEntryAcknowledgment = "acknowledgment";
inline constexpr std::string_view kEntryOpening = "opening";
// An opening of the document itself (store::FileOpenings), as opposed to its page.
inline constexpr std::string_view kEntryFileOpening = "file-opening";
inline constexpr std::string_view kEntryPurgeDocument = "purge-document";
inline constexpr std::string_view kEntryPurgeUser = "purge-user";

// The hash before the first entry.
inline constexpr std::string_view kChainGenesis =
    "0000000000000000000000000000000000000000000000000000000000000000";

struct ChainHead {
  std::int64_t Position = 0;  // 0: nothing recorded yet
  std::string Hash = std::string(kChainGenesis);
  // "#<position> <hash>", the form shown to administrators and written into exports.
  std::string display() const;
};

// The fields an entry's hash covers, beyond its position and the previous hash.
struct ChainEntry {
  std::string_view Kind;
  std::string_view RecordID;
  std::string_view DocumentID;
  std::string_view UserID;
  std::string_view At;  // as stored
  std::string RowDigest;
};

// The recorded rows as the encoding above sees them.
struct AcknowledgmentFields {
  std::string_view ID, DocumentID, UserID, AcknowledgedAt, IP, UserAgent, ContentSha256;
  std::int64_t Version = 1;
};
struct OpeningFields {
  std::string_view ID, DocumentID, UserID, AccessedAt, IP, UserAgent;
  std::int64_t Version = 1;
};
std::string AcknowledgmentDigest(const AcknowledgmentFields& f);
std::string OpeningDigest(const OpeningFields& f);
struct FileOpeningFields {
  std::string_view ID, DocumentID, UserID, OpenedAt, IP, UserAgent;
  std::int64_t Version = 1;
};
std::string FileOpeningDigest(const FileOpeningFields& f);
// The first form of a purge digest, which older chains hold.
std::string PurgeDigest(std::string_view kind, std::string_view recordID, std::string_view at);
std::string PurgeDigest(std::string_view kind, std::string_view recordID, std::string_view at,
                        const std::vector<std::int64_t>& removedPositions);
std::string EntryHash(std::int64_t position, const ChainEntry& e, std::string_view previousHash);

// The first thing found wrong, in chain order.
struct ChainProblem {
  std::int64_t Position = 0;  // 0 for a row outside the chain
  std::string Text;
};

struct ChainReport {
  std::int64_t Entries = 0;
  std::int64_t Acknowledgments = 0;
  std::int64_t Openings = 0;
  std::int64_t FileOpenings = 0;
  std::int64_t Purges = 0;
  ChainHead Head;
  std::optional<ChainProblem> Problem;
};

class AuditChain {
 public:
  explicit AuditChain(db::Database& database) : db_(database) {}

  ChainHead head();

  // Adds an entry inside the caller's write transaction, after the head it reads there, and
  // returns the entry's position. Callers write their row in the same transaction, so the row
  // and its entry are committed, or rolled back, together.
  static std::int64_t append(db::Connection& c, const ChainEntry& entry);
  // The chain positions of the openings and acknowledgments, current and superseded, of a
  // document (kEntryPurgeDocument) or user (kEntryPurgeUser), ascending. A purge reads them
  // before it deletes the rows.
  static std::vector<std::int64_t> chainedRowsOf(db::Connection& c, std::string_view kind,
                                                 const std::string& id);
  // Records that a document or user and the rows at `removedPositions` were removed on
  // purpose: their entries stay, and the verification accounts for exactly those rows, and
  // only once the document or user itself is gone.
  static void appendPurge(db::Connection& c, std::string_view kind, const std::string& id,
                          const std::vector<std::int64_t>& removedPositions);
  // The position the next append() in this transaction will take.
  static std::int64_t nextPosition(db::Connection& c);
  static ChainHead headOf(db::Connection& c);
  // The hash of the entry at `position`, when there is one.
  static std::optional<std::string> hashAt(db::Connection& c, std::int64_t position);

  // Enters the openings and acknowledgments recorded before the chain existed, oldest first,
  // in one transaction; only while the chain is still empty, so that a row slipped in later
  // can never be taken in silently. Returns how many were chained.
  std::int64_t chainEarlierRows();

  // Walks the whole chain on `c` (a connection of its own: the walk reads one snapshot) and
  // reports the first entry or row that does not match. `progress`, when given, is called
  // every 100,000 entries.
  static ChainReport Verify(db::Connection& c,
                            const std::function<void(std::int64_t)>& progress = nullptr);

 private:
  db::Database& db_;
};

}  // namespace veridy::store
