/*
 * Turns records into chained entries and checks them again later. The digest functions reduce a
 * row to one hash, and EntryHash binds that digest to a position and to the hash before it.
 * append, appendPurge and chainEarlierRows write entries this way, the first two starting from the
 * head they read on the caller's connection, so the read and the insert belong in one write
 * transaction. Verify recomputes the same digests while walking from the first entry, carrying the
 * last matching position and hash in its report. It then looks from the rows back to the chain for
 * records that no entry names.
 */
#include "store/audit_chain.h"

#include <unordered_map>

#include "base/crypto.h"
#include "base/quote.h"
#include "store/rows.h"

namespace veridy::store {

namespace {

constexpr std::string_view kHead = "SELECT seq, hash FROM audit_chain ORDER BY seq DESC LIMIT 1";
constexpr std::string_view kHashAt = "SELECT hash FROM audit_chain WHERE seq = ?";
// The column order is the binding order of both append and chainEarlierRows; a change here has to
// be made in both.
constexpr std::string_view kInsertEntry =
    "INSERT INTO audit_chain (seq, kind, record_id, document_id, user_id, at, row_digest, hash) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kCountEntries = "SELECT count(*) FROM audit_chain";

// Oldest first; the sort is complete before the first row comes back, so the updates made
// while walking it cannot disturb the walk.
constexpr std::string_view kEarlierRows =
    "SELECT 'opening', id, document_id, user_id, accessed_at, ip, user_agent, '', "
    "coalesce(accessed_at, created_at) AS t FROM access_logs WHERE chain_seq IS NULL "
    "UNION ALL "
    "SELECT 'acknowledgment', id, document_id, user_id, acknowledged_at, ip, user_agent, "
    "content_sha256, acknowledged_at AS t FROM acknowledgments WHERE chain_seq IS NULL "
    "ORDER BY t, 2";
constexpr std::string_view kSetOpeningPosition =
    "UPDATE access_logs SET chain_seq = ? WHERE id = ?";
constexpr std::string_view kSetAcknowledgmentPosition =
    "UPDATE acknowledgments SET chain_seq = ? WHERE id = ?";

// The bound id serves all five branches through ?1. The ascending order matters, because the
// positions are joined into the purge digest in the order they arrive and Verify rebuilds that
// list in chain order. Rows without a position are left out, since no entry exists for them.
constexpr std::string_view kDocumentRows =
    "SELECT chain_seq FROM access_logs WHERE document_id = ?1 AND chain_seq IS NOT NULL "
    "UNION ALL SELECT chain_seq FROM acknowledgments WHERE document_id = ?1 AND chain_seq IS NOT "
    "NULL "
    "UNION ALL SELECT chain_seq FROM superseded_access_logs "
    "WHERE document_id = ?1 AND chain_seq IS NOT NULL "
    "UNION ALL SELECT chain_seq FROM superseded_acknowledgments "
    "WHERE document_id = ?1 AND chain_seq IS NOT NULL "
    "UNION ALL SELECT chain_seq FROM file_openings WHERE document_id = ?1 AND chain_seq IS NOT NULL "
    "ORDER BY 1";
// The same five tables and the same ordering as kDocumentRows, selected by user; a table of
// chained rows added to one query belongs in the other too.
constexpr std::string_view kUserRows =
    "SELECT chain_seq FROM access_logs WHERE user_id = ?1 AND chain_seq IS NOT NULL "
    "UNION ALL SELECT chain_seq FROM acknowledgments WHERE user_id = ?1 AND chain_seq IS NOT NULL "
    "UNION ALL SELECT chain_seq FROM superseded_access_logs "
    "WHERE user_id = ?1 AND chain_seq IS NOT NULL "
    "UNION ALL SELECT chain_seq FROM superseded_acknowledgments "
    "WHERE user_id = ?1 AND chain_seq IS NOT NULL "
    "UNION ALL SELECT chain_seq FROM file_openings WHERE user_id = ?1 AND chain_seq IS NOT NULL "
    "ORDER BY 1";

// Each purge with the name of its subject when that subject is still there, which no purge
// the service wrote can leave behind.
constexpr std::string_view kPurges =
    "SELECT ch.seq, ch.kind, ch.record_id, coalesce(d.friendly_name, u.name), "
    "d.id IS NOT NULL OR u.id IS NOT NULL "
    "FROM audit_chain ch "
    "LEFT JOIN documents d ON ch.kind = 'purge-document' AND d.id = ch.record_id "
    "LEFT JOIN users u ON ch.kind = 'purge-user' AND u.id = ch.record_id "
    "WHERE ch.kind IN ('purge-document', 'purge-user') ORDER BY ch.seq";
// Each entry with the row it names, looked up by the engine as the walk goes.
// A row of an earlier version is looked for among the superseded rows only when it is not
// among the current ones; a row in both places is a row added outside the service (found by
// the unchained checks, since only one of the two can carry its entry's position).
constexpr std::string_view kWalk =
    "SELECT ch.seq, ch.kind, ch.record_id, ch.document_id, ch.user_id, ch.at, ch.row_digest, "
    "ch.hash, "
    "coalesce(a.id, sa.id), coalesce(a.document_id, sa.document_id), "
    "coalesce(a.user_id, sa.user_id), coalesce(a.acknowledged_at, sa.acknowledged_at), "
    "coalesce(a.ip, sa.ip), coalesce(a.user_agent, sa.user_agent), "
    "coalesce(a.content_sha256, sa.content_sha256), "
    "CASE WHEN a.id IS NULL THEN sa.chain_seq ELSE a.chain_seq END, "
    "coalesce(o.id, so.id), coalesce(o.document_id, so.document_id), "
    "coalesce(o.user_id, so.user_id), coalesce(o.accessed_at, so.accessed_at), "
    "coalesce(o.ip, so.ip), coalesce(o.user_agent, so.user_agent), "
    "CASE WHEN o.id IS NULL THEN so.chain_seq ELSE o.chain_seq END, "
    "coalesce(a.version, sa.version, 1), coalesce(o.version, so.version, 1), "
    "f.id, f.document_id, f.user_id, f.opened_at, f.ip, f.user_agent, f.chain_seq, f.version "
    "FROM audit_chain ch "
    "LEFT JOIN acknowledgments a ON ch.kind = 'acknowledgment' AND a.id = ch.record_id "
    "LEFT JOIN superseded_acknowledgments sa "
    "ON ch.kind = 'acknowledgment' AND a.id IS NULL AND sa.id = ch.record_id "
    "LEFT JOIN access_logs o ON ch.kind = 'opening' AND o.id = ch.record_id "
    "LEFT JOIN superseded_access_logs so "
    "ON ch.kind = 'opening' AND o.id IS NULL AND so.id = ch.record_id "
    "LEFT JOIN file_openings f ON ch.kind = 'file-opening' AND f.id = ch.record_id "
    "ORDER BY ch.seq";
// Goes from rows to entries, the reverse of kWalk. The left join yields a null ch.seq both for a
// row without a position and for a position that has no entry. The kind and record comparisons
// catch a row that points at another record's entry, such as an acknowledgment with chain_seq 7
// while entry 7 is an opening.
constexpr std::string_view kUnchainedAcknowledgment =
    "SELECT a.id FROM (SELECT id, chain_seq FROM acknowledgments UNION ALL "
    "SELECT id, chain_seq FROM superseded_acknowledgments) a "
    "LEFT JOIN audit_chain ch ON ch.seq = a.chain_seq "
    "WHERE ch.seq IS NULL OR ch.kind <> 'acknowledgment' OR ch.record_id <> a.id LIMIT 1";
constexpr std::string_view kUnchainedOpening =
    "SELECT o.id FROM (SELECT id, chain_seq FROM access_logs UNION ALL "
    "SELECT id, chain_seq FROM superseded_access_logs) o "
    "LEFT JOIN audit_chain ch ON ch.seq = o.chain_seq "
    "WHERE ch.seq IS NULL OR ch.kind <> 'opening' OR ch.record_id <> o.id LIMIT 1";
// File openings are read from one table only, so this needs neither the union of the two checks
// above nor a duplicate check like those below.
constexpr std::string_view kUnchainedFileOpening =
    "SELECT f.id FROM file_openings f LEFT JOIN audit_chain ch ON ch.seq = f.chain_seq "
    "WHERE ch.seq IS NULL OR ch.kind <> 'file-opening' OR ch.record_id <> f.id LIMIT 1";
// The same row id twice: a copy added outside the service beside a moved row.
constexpr std::string_view kDuplicatedAcknowledgment =
    "SELECT a.id FROM acknowledgments a JOIN superseded_acknowledgments sa ON sa.id = a.id LIMIT 1";
constexpr std::string_view kDuplicatedOpening =
    "SELECT o.id FROM access_logs o JOIN superseded_access_logs so ON so.id = o.id LIMIT 1";

// The length prefix keeps field boundaries unambiguous: "ab","c" becomes "2:ab,1:c," while
// "a","bc" becomes "1:a,2:bc,". An empty field still leaves its mark as "0:,". The length counts
// bytes, not characters.
void netstring(std::string& out, std::string_view field) {
  out += std::to_string(field.size());
  out += ':';
  out += field;
  out += ',';
}

// The order and the number of the fields are part of the result, so reordering or adding one
// changes the digest and stored entries stop matching.
std::string digestOf(std::initializer_list<std::string_view> fields) {
  std::string encoded;
  std::size_t size = 0;
  // Twelve spare bytes per field cover the colon, the comma and a length of up to ten digits. This
  // only sizes the buffer; the digest does not depend on it.
  for (const std::string_view f : fields) size += f.size() + 12;
  encoded.reserve(size);
  for (const std::string_view f : fields) netstring(encoded, f);
  return base::HexEncode(base::Sha256(encoded));
}

}  // namespace

std::string ChainHead::display() const {
  return "#" + std::to_string(Position) + " " + Hash;
}

// The two forms differ in their first field as well as in the appended version, so a row cannot
// match under the other form. Callers that leave Version at its default of 1 get the first form,
// as chainEarlierRows does.
std::string AcknowledgmentDigest(const AcknowledgmentFields& f) {
  if (f.Version == 1) {
    return digestOf({"veridy-acknowledgment-v1", f.ID, f.DocumentID, f.UserID, f.AcknowledgedAt,
                     f.IP, f.UserAgent, f.ContentSha256});
  }
  const std::string version = std::to_string(f.Version);
  return digestOf({"veridy-acknowledgment-v2", f.ID, f.DocumentID, f.UserID, f.AcknowledgedAt,
                   f.IP, f.UserAgent, f.ContentSha256, version});
}

std::string OpeningDigest(const OpeningFields& f) {
  if (f.Version == 1) {
    return digestOf(
        {"veridy-opening-v1", f.ID, f.DocumentID, f.UserID, f.AccessedAt, f.IP, f.UserAgent});
  }
  const std::string version = std::to_string(f.Version);
  return digestOf({"veridy-opening-v2", f.ID, f.DocumentID, f.UserID, f.AccessedAt, f.IP,
                   f.UserAgent, version});
}

// The version is digested even when it is 1, so a single form serves all file openings, without
// the split the two functions above need.
std::string FileOpeningDigest(const FileOpeningFields& f) {
  const std::string version = std::to_string(f.Version);
  return digestOf({"veridy-file-opening-v1", f.ID, f.DocumentID, f.UserID, f.OpenedAt, f.IP,
                   f.UserAgent, version});
}

std::string PurgeDigest(std::string_view kind, std::string_view recordID, std::string_view at) {
  return digestOf({"veridy-purge-v1", kind, recordID, at});
}

// Positions 3, 8 and 12 are digested as "3,8,12". The list is not sorted here, so callers must
// pass it ascending. An empty list still adds an empty field after the different first field,
// which keeps the result distinct from that of the shorter overload.
std::string PurgeDigest(std::string_view kind, std::string_view recordID, std::string_view at,
                        const std::vector<std::int64_t>& removedPositions) {
  std::string removed;
  for (const std::int64_t p : removedPositions) {
    if (!removed.empty()) removed += ',';
    removed += std::to_string(p);
  }
  return digestOf({"veridy-purge-v2", kind, recordID, at, removed});
}

// Covering both the position and the previous hash means that a change to one entry alters the
// expected hash of the next, and so on up to the head.
std::string EntryHash(std::int64_t position, const ChainEntry& e, std::string_view previousHash) {
  const std::string pos = std::to_string(position);
  return digestOf({"veridy-chain-v1", pos, e.Kind, e.RecordID, e.DocumentID, e.UserID, e.At,
                   e.RowDigest, previousHash});
}

// Reads through the given connection, so entries inserted earlier in the same transaction count.
// An empty table gives the default head, position 0 with the genesis hash, which lets the first
// entry be computed like the others.
ChainHead AuditChain::headOf(db::Connection& c) {
  return c
      .find(kHead,
            [](const db::Row& r) {
              ChainHead h;
              h.Position = r.int64(0);
              h.Hash = r.text(1);
              return h;
            })
      .value_or(ChainHead{});
}

ChainHead AuditChain::head() {
  return withContext("load audit chain head", [&] {
    auto lease = db_.acquire();
    return headOf(*lease);
  });
}

// Lets a caller store the position in its row before appending the entry. The number holds only
// until the next append; on an empty chain it is 1.
std::int64_t AuditChain::nextPosition(db::Connection& c) {
  return headOf(c).Position + 1;
}

std::optional<std::string> AuditChain::hashAt(db::Connection& c, std::int64_t position) {
  return c.find(
      kHashAt, [](const db::Row& r) { return r.text(0); }, position);
}

// With the head at #41, the new entry becomes #42 and its hash covers the hash of #41. Two writers
// reading the same head would both compute #42, hence the need for a write transaction around the
// call. The row's own chain_seq is not set here; the caller must store the same position there,
// because Verify compares the two.
std::int64_t AuditChain::append(db::Connection& c, const ChainEntry& entry) {
  const ChainHead previous = headOf(c);
  const std::int64_t position = previous.Position + 1;
  c.exec(kInsertEntry, position, entry.Kind, entry.RecordID, entry.DocumentID, entry.UserID,
         entry.At, entry.RowDigest, EntryHash(position, entry, previous.Hash));
  return position;
}

// Kinds other than kEntryPurgeDocument are treated as a user, so the id must match the kind
// passed. The result is what appendPurge expects as its list of removed positions.
std::vector<std::int64_t> AuditChain::chainedRowsOf(db::Connection& c, std::string_view kind,
                                                    const std::string& id) {
  std::vector<std::int64_t> positions;
  c.each(
      kind == kEntryPurgeDocument ? kDocumentRows : kUserRows,
      [&](const db::Row& r) { positions.push_back(r.int64(0)); }, id);
  return positions;
}

void AuditChain::appendPurge(db::Connection& c, std::string_view kind, const std::string& id,
                             const std::vector<std::int64_t>& removedPositions) {
  // Taken once, because the entry stores this text and the digest covers it; Verify recomputes the
  // digest from the stored text, so the two must be identical.
  const std::string at = base::FormatDBTime(base::Now());
  const bool document = kind == kEntryPurgeDocument;
  // Empty texts, not nulls: the columns hold a value for every entry.
  const std::string_view none = "";
  // The subject's id is stored twice, as the record and as either the document or the user. The
  // entry holds views of `id` and `at`, which both outlive the call.
  append(c,
         {kind, id, document ? std::string_view(id) : none, document ? none : std::string_view(id),
          at, PurgeDigest(kind, id, at, removedPositions)});
}

std::int64_t AuditChain::chainEarlierRows() {
  return withContext("chain earlier records", [&] {
    return db_.transaction([&](db::Connection& c) -> std::int64_t {
      // Checked inside the transaction that does the inserting, so the answer still holds when the
      // first entry is written. A second run finds entries and returns 0 without touching a row.
      if (c.scalar(kCountEntries) > 0) return 0;
      std::int64_t chained = 0;
      // The chain is known to be empty here, so the head starts at its default and is carried in
      // memory instead of being read back for each row.
      ChainHead head;
      // Rows with the same time are ordered by id. An opening without accessed_at is sorted by its
      // created_at, but it is the accessed_at column that goes into the entry and the digest, not
      // the substitute used for sorting.
      c.each(kEarlierRows, [&](const db::Row& r) {
        const std::string kind = r.text(0);
        const std::string id = r.text(1), doc = r.text(2), user = r.text(3), at = r.text(4);
        const std::string ip = r.text(5), agent = r.text(6), content = r.text(7);
        // The entry and the digest arguments are views into the strings copied above, which
        // therefore have to live until the insert below. No version is passed, so these rows are
        // digested in the first form.
        ChainEntry entry{
            .Kind = kind == kEntryOpening ? kEntryOpening : kEntryAcknowledgment,
            .RecordID = id,
            .DocumentID = doc,
            .UserID = user,
            .At = at,
            .RowDigest = kind == kEntryOpening
                             ? OpeningDigest({id, doc, user, at, ip, agent})
                             : AcknowledgmentDigest({id, doc, user, at, ip, agent, content})};
        const std::int64_t position = head.Position + 1;
        // Uses the hash of the entry before, then replaces it; the new value is both what gets
        // stored and what the next row is chained to.
        head.Hash = EntryHash(position, entry, head.Hash);
        head.Position = position;
        c.exec(kInsertEntry, position, entry.Kind, entry.RecordID, entry.DocumentID, entry.UserID,
               entry.At, entry.RowDigest, head.Hash);
        // Writes the position back into the table the row came from. Without it the row would
        // count as unchained, and the walk would report its position as none.
        c.exec(kind == kEntryOpening ? kSetOpeningPosition : kSetAcknowledgmentPosition, position,
               id);
        ++chained;
      });
      return chained;
    });
  });
}

// The purges are collected first, because a missing row can only be judged by a purge that comes
// later in the chain. The walk then checks each entry for its position, its hash and the record it
// names, and stops at the first mismatch. Rows without a matching entry are searched for only
// after the walk has succeeded.
ChainReport AuditChain::Verify(db::Connection& c,
                               const std::function<void(std::int64_t)>& progress) {
  ChainReport report;
  // A missing row is accounted for by the first purge after it of its document or its user.
  struct Purge {
    std::string Name;                       // "entry #7 (purge-user <id>)"
    std::optional<std::string> StillThere;  // `document "Title"` or `user "Name"`, when it exists
    std::vector<std::int64_t> Accounted;    // the missing rows it removed, in chain order
  };
  std::unordered_map<std::int64_t, Purge> purges;
  // Purge positions by subject id. kPurges returns them in chain order, so each list is ascending,
  // which firstAfter relies on.
  std::unordered_map<std::string, std::vector<std::int64_t>> documentPurges, userPurges;
  c.each(kPurges, [&](const db::Row& r) {
    const std::int64_t position = r.int64(0);
    const std::string kind = r.text(1), subject = r.text(2);
    const bool document = kind == kEntryPurgeDocument;
    Purge& p = purges[position];
    p.Name = "entry #" + std::to_string(position) + " (" + kind + " " + subject + ")";
    // Existence comes from its own column rather than from the name, so a subject whose name is
    // null is still recorded as existing, with an empty title.
    if (r.int64(4) != 0)
      p.StillThere =
          std::string(document ? "document " : "user ") + base::Quote(r.optText(3).value_or(""));
    (document ? documentPurges : userPurges)[subject].push_back(position);
  });
  // Returns 0 when there is no such purge, which is unambiguous because entries start at 1. With
  // purges of a document at 5 and 12, a row at position 7 gets 12: the purge at 5 came before the
  // row was recorded.
  const auto firstAfter = [](const auto& index, const std::string& id,
                             std::int64_t position) -> std::int64_t {
    const auto it = index.find(id);
    if (it == index.end()) return 0;
    for (const std::int64_t p : it->second)
      if (p > position) return p;
    return 0;
  };
  // Older purges stay verifiable, but once the chain holds one that lists its rows, an entry in
  // the older form can only have been written to hide rows.
  bool listingPurgeSeen = false;

  std::optional<ChainProblem> problem;
  // Keeps the first problem and ignores later calls, so the report names the earliest one in chain
  // order.
  const auto fail = [&](std::int64_t position, std::string text) {
    if (!problem) problem = ChainProblem{position, std::move(text)};
  };

  auto q = c.query(kWalk);
  while (!problem && q->step()) {
    const db::Row r = q->row();
    const std::int64_t position = r.int64(0);
    const std::string kind = r.text(1), recordID = r.text(2), documentID = r.text(3),
                      userID = r.text(4);
    const std::string at = r.text(5), rowDigest = r.text(6), hash = r.text(7);
    const std::string entryName = "entry #" + std::to_string(position);
    // The head starts at 0, so the first entry must be #1. If #3 is followed by #5, the problem is
    // placed at #4, the first position absent, and not at the entry that revealed it.
    if (position != report.Head.Position + 1) {
      fail(report.Head.Position + 1, "entry #" + std::to_string(report.Head.Position + 1) +
                                         " is missing: the chain goes on at #" +
                                         std::to_string(position) + " (entries were deleted)");
      break;
    }
    const ChainEntry entry{kind, recordID, documentID, userID, at, rowDigest};
    // Comes before the record is looked at, so that the kind, ids and row digest used below are
    // already known to be those the entry's hash covers.
    if (EntryHash(position, entry, report.Head.Hash) != hash) {
      fail(position, entryName + " (" + kind + " " + recordID +
                         ") does not match its hash: the entry was edited, or entries were moved");
      break;
    }
    if (kind == kEntryAcknowledgment || kind == kEntryOpening || kind == kEntryFileOpening) {
      const bool ack = kind == kEntryAcknowledgment;
      const bool file = kind == kEntryFileOpening;
      // First column of the record in kWalk: acknowledgments take 8 to 15, openings 16 to 22 and
      // file openings 25 to 32. From each start come id, document, user, time, ip and user agent
      // in the same order, so one set of offsets serves all three. The versions of the first two
      // kinds stand apart in 23 and 24. Adding a column to kWalk shifts these numbers.
      const int base = ack ? 8 : file ? 25 : 16;
      const std::string name =
          (file ? std::string("file opening") : std::string(kind)) + " " + recordID + " (" + entryName + ")";
      // The id is null only when the joins found no row in the tables for this kind. The lookup
      // then uses the document and user ids kept in the entry, since the row that held them is
      // gone.
      if (r.isNull(base)) {
        const std::int64_t byDocument = firstAfter(documentPurges, documentID, position);
        const std::int64_t byUser = firstAfter(userPurges, userID, position);
        // The earlier purge is the one that removed the row. With a document purge at 20 and a
        // user purge at 15, the row belongs to 15; by 20 it no longer existed and could not be
        // listed there. A 0 means no purge and must not win the minimum.
        const std::int64_t by = byDocument == 0 ? byUser
                                : byUser == 0   ? byDocument
                                                : std::min(byDocument, byUser);
        if (by == 0) {
          fail(position, name + " was deleted");
        } else if (Purge& purge = purges[by]; purge.StillThere) {
          fail(position, name + " was deleted: " + purge.Name + " claims it, but " +
                             *purge.StillThere + " still exists");
        } else {
          // The walk adds positions in ascending order, and the purge lies after all of them. Its
          // list is therefore complete when the walk reaches it, in the order chainedRowsOf gave
          // when the purge was written.
          purge.Accounted.push_back(position);
        }
      } else {
        const std::string doc = r.text(base + 1), user = r.text(base + 2), time = r.text(base + 3);
        const std::string ip = r.text(base + 4), agent = r.text(base + 5);
        const std::int64_t version = r.int64(ack ? 23 : file ? 32 : 24);
        // Built from the row's present values but with the entry's record id, which the join has
        // already matched. Column 14, the content hash, exists for acknowledgments only.
        const std::string digest =
            ack    ? AcknowledgmentDigest({recordID, doc, user, time, ip, agent, r.text(14), version})
            : file ? FileOpeningDigest({recordID, doc, user, time, ip, agent, version})
                   : OpeningDigest({recordID, doc, user, time, ip, agent, version});
        // The position is not among the digested fields, so a matching digest says nothing about
        // it and it is compared separately.
        const int seqColumn = ack ? 15 : file ? 31 : 22;
        if (digest != rowDigest) {
          fail(position, name + " was changed after it was recorded");
        } else if (r.isNull(seqColumn) || r.int64(seqColumn) != position) {
          fail(position, name + " carries position " +
                             (r.isNull(seqColumn) ? std::string("none")
                                                  : std::to_string(r.int64(seqColumn))) +
                             ": rows were reordered");
        }
      }
      // The conditional selects the counter itself, not a copy, so the increment lands in the
      // report. An entry that failed is not counted.
      if (!problem) ++(ack ? report.Acknowledgments : file ? report.FileOpenings : report.Openings);
    } else if (kind == kEntryPurgeDocument || kind == kEntryPurgeUser) {
      // Found among the purges loaded at the start, which hold every entry of these two kinds, so
      // the lookup brings back the name and the rows gathered during the walk.
      const Purge& purge = purges[position];
      const char* of = kind == kEntryPurgeDocument ? "document" : "user";
      if (purge.StillThere) {
        fail(position, purge.Name + ": " + *purge.StillThere +
                           " still exists, so the service never wrote it");
      } else if (PurgeDigest(kind, recordID, at) == rowDigest) {
        // The older form is accepted as long as no listing purge has come before it in the chain.
        if (listingPurgeSeen)
          fail(position, purge.Name +
                             " is in the older form that lists no rows, after purges "
                             "that list theirs: it was added outside the service");
      } else if (PurgeDigest(kind, recordID, at, purge.Accounted) == rowDigest) {
        listingPurgeSeen = true;
      } else {
        fail(position, purge.Name + " does not match the rows missing before it: rows of its " +
                           of + " were deleted, or put back, outside the service");
      }
      if (!problem) ++report.Purges;
    } else {
      fail(position, entryName + " has an unknown kind \"" + kind + "\"");
    }
    if (problem) break;  // the counts and the head stay those of the entries that matched
    // Advanced only after the entry has passed; the next step measures its position and its hash
    // against these two values.
    report.Head.Position = position;
    report.Head.Hash = hash;
    ++report.Entries;
    // Called at 100,000, 200,000 and so on, never for a remainder, so a short chain finishes
    // without a call. An empty function is skipped.
    if (progress && report.Entries % 100000 == 0) progress(report.Entries);
  }
  // The walk visits only rows that an entry names, so surplus rows need these queries. They run
  // one after another until one finds something, and the problem gets position 0 because it
  // belongs to no entry.
  if (!problem) {
    if (auto id = c.find(kUnchainedAcknowledgment, [](const db::Row& r) { return r.text(0); })) {
      fail(0, "acknowledgment " + *id +
                  " is not in the chain: it was added or moved outside the service");
    } else if (auto opening =
                   c.find(kUnchainedOpening, [](const db::Row& r) { return r.text(0); })) {
      fail(0, "opening " + *opening +
                  " is not in the chain: it was added or moved outside the service");
    } else if (auto fileOpening =
                   c.find(kUnchainedFileOpening, [](const db::Row& r) { return r.text(0); })) {
      fail(0, "file opening " + *fileOpening +
                  " is not in the chain: it was added or moved outside the service");
    } else if (auto copy = c.find(kDuplicatedAcknowledgment,
                                  [](const db::Row& r) { return r.text(0); })) {
      fail(0, "acknowledgment " + *copy +
                  " is recorded twice: a copy was added outside the service");
    } else if (auto copied =
                   c.find(kDuplicatedOpening, [](const db::Row& r) { return r.text(0); })) {
      fail(0, "opening " + *copied + " is recorded twice: a copy was added outside the service");
    }
  }
  report.Problem = std::move(problem);
  return report;
}

}  // namespace veridy::store
