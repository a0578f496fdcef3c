/*
 * Writes and reads the record of what people did with documents: openings, file openings,
 * acknowledgments and notifications. Openings and acknowledgments also go into the audit chain:
 * one grouped callback reads the document's version, adds an entry with a digest of the row's
 * values, and stores the entry's position in the row as chain_seq. Notifications are written in a
 * plain transaction without a chain entry. Each reader runs one of the fixed statements at the top
 * and takes columns by position, so a select list and the lambda reading it must change together.
 */
#include "store/activity.h"

#include "base/uuid.h"
#include "store/audit_chain.h"
#include "store/rows.h"

namespace veridy::store {

namespace {

// The placeholders are bound by position, so the arguments in AccessLogs::record must follow this
// column order.
constexpr std::string_view kInsertAccess =
    "INSERT INTO access_logs (id, created_at, updated_at, document_id, user_id, ip, user_agent, "
    "accessed_at, chain_seq, version) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
// An opening of a purged document finds no version; its insert then fails on the foreign key,
// as it did before versions.
constexpr std::string_view kDocumentVersion = "SELECT version FROM documents WHERE id = ?";
// Counts openings of all versions, unlike kHasFileOpening, which asks about a single one.
constexpr std::string_view kHasOpened =
    "SELECT count(*) FROM access_logs WHERE document_id = ? AND user_id = ?";

constexpr std::string_view kInsertFileOpening =
    "INSERT INTO file_openings (id, created_at, updated_at, document_id, user_id, ip, user_agent, "
    "opened_at, chain_seq, version) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
// Archived documents give no row here, whereas kDocumentVersion finds them too; so page openings
// of an archived document are still logged, but file openings are not.
constexpr std::string_view kActiveDocumentVersion =
    "SELECT version FROM documents WHERE id = ? AND deleted_at IS NULL";
// Stored times sort as text: the first row in text order is the earliest.
constexpr std::string_view kFirstFileOpening =
    "SELECT min(f.opened_at) FROM file_openings f JOIN documents d ON d.id = f.document_id "
    "WHERE f.document_id = ? AND f.user_id = ? AND f.version = d.version";
// min over no rows still returns one row, holding NULL, so the reader must take the column as
// optional.
constexpr std::string_view kFirstFileOpeningOfVersion =
    "SELECT min(opened_at) FROM file_openings WHERE document_id = ? AND user_id = ? AND version = ?";
constexpr std::string_view kHasFileOpening =
    "SELECT count(*) FROM file_openings WHERE document_id = ? AND user_id = ? AND version = ?";
// No version in the condition: an acknowledgment of an earlier version counts as well.
constexpr std::string_view kHasAcknowledged =
    "SELECT count(*) FROM acknowledgments WHERE document_id = ? AND user_id = ?";

constexpr std::string_view kAcknowledgedAt =
    "SELECT acknowledged_at FROM acknowledgments WHERE document_id = ? AND user_id = ?";
// A document without a stored hash yields '' for its content, and that empty text then goes into
// both the acknowledgment row and its digest.
constexpr std::string_view kActiveDocumentContent =
    "SELECT coalesce(content_sha256, ''), version, require_opening FROM documents "
    "WHERE id = ? AND deleted_at IS NULL";
constexpr std::string_view kUserActive = "SELECT count(*) FROM users WHERE id = ? AND deleted_at IS NULL";
// The conflict clause keeps the first acknowledgment of a document by a user. A repeat changes no
// row, which acknowledge recognises by the row count.
constexpr std::string_view kInsertAcknowledgment =
    "INSERT INTO acknowledgments (id, created_at, updated_at, document_id, user_id, "
    "acknowledged_at, ip, user_agent, content_sha256, chain_seq, version) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT (document_id, user_id) DO NOTHING";
// The left join keeps acknowledgments that have no chain entry; they come back with position 0 and
// an empty hash.
constexpr std::string_view kAcknowledgmentRecord =
    "SELECT a.id, a.acknowledged_at, coalesce(a.content_sha256, ''), coalesce(a.chain_seq, 0), "
    "coalesce(ch.hash, ''), a.version FROM acknowledgments a LEFT JOIN audit_chain ch ON ch.seq = a.chain_seq "
    "WHERE a.document_id = ? AND a.user_id = ?";
constexpr std::string_view kAcknowledgedUsers = "SELECT user_id FROM acknowledgments WHERE document_id = ?";
// The inner joins leave out acknowledgments whose document or user row no longer exists. Archived
// users stay in the list, and the last column tells them apart.
constexpr std::string_view kRecentAcknowledgments =
    "SELECT d.friendly_name AS document_name, u.name AS user_name, ack.acknowledged_at AS ack_time, "
    "d.id, u.id, u.deleted_at IS NULL "
    "FROM acknowledgments AS ack JOIN documents d ON d.id = ack.document_id "
    "JOIN users u ON u.id = ack.user_id ORDER BY ack.acknowledged_at DESC LIMIT ?";
// Grouping yields only documents with at least one acknowledgment, so an ID absent from the
// resulting map means zero.
constexpr std::string_view kAcknowledgmentsPerDocument =
    "SELECT document_id AS group_id, COUNT(*) AS n FROM acknowledgments GROUP BY document_id";
constexpr std::string_view kAcknowledgmentsPerUser =
    "SELECT user_id AS group_id, COUNT(*) AS n FROM acknowledgments GROUP BY user_id";

constexpr std::string_view kInsertNotification =
    "INSERT INTO notification_logs (id, created_at, updated_at, document_id, user_id, channel, "
    "sent_at) VALUES (?, ?, ?, ?, ?, ?, ?)";

// Each side takes its newest rows through its own time index before the two are merged.
constexpr std::string_view kRecentNotifications =
    "SELECT * FROM (SELECT d.friendly_name, u.name, nl.channel, nl.sent_at, 0, d.id, u.id, "
    "CASE WHEN u.deleted_at IS NULL THEN 1 ELSE 0 END "
    "FROM notification_logs AS nl JOIN documents d ON d.id = nl.document_id "
    "JOIN users u ON u.id = nl.user_id ORDER BY nl.sent_at DESC LIMIT ?1) sends "
    "UNION ALL SELECT * FROM (SELECT d.friendly_name, '', p.channel, p.posted_at, 1, d.id, '', 0 "
    "FROM chat_posts AS p JOIN documents d ON d.id = p.document_id WHERE p.mentions = 0 "
    "ORDER BY p.posted_at DESC LIMIT ?1) posts "
    "ORDER BY 4 DESC LIMIT ?1";
constexpr std::string_view kNotificationsPerDocument =
    "SELECT document_id, COUNT(*) AS n FROM notification_logs GROUP BY document_id";

// Expects statements that return the ID in column 0 and the count in column 1. The acquired
// connection is a temporary that lives until each has walked the last row.
CountsByID countsBy(db::Database& database, std::string_view sql) {
  CountsByID counts;
  database.acquire()->each(sql, [&](const db::Row& r) { counts[r.text(0)] = r.int64(1); });
  return counts;
}

}  // namespace

void AccessLogs::record(const std::string& documentID, const std::string& userID, const Origin& origin) {
  withContext("record document access", [&] {
    // Log rows are never looked up by id: time-ordered ids keep their inserts at the end of
    // the index instead of on a random page of it.
    db::AccessLog entry;
    entry.ID = base::NewTimeOrderedUUID();
    db::BeforeCreate(entry, base::Now());
    // Openings arrive in bursts when a notification goes out; they share commits.
    const std::string at = base::FormatDBTime(entry.CreatedAt);
    db_.grouped([&](db::Connection& c) {
      // Read in the transaction that writes the row: a new version published meanwhile is the
      // version this opening belongs to.
      const std::int64_t version = c.scalar(kDocumentVersion, documentID);
      // The digest takes the same formatted time that is stored as accessed_at, along with the
      // other values of the row, so it can be computed again from the row later.
      const ChainEntry link{
          kEntryOpening, entry.ID, documentID, userID, at,
          OpeningDigest({entry.ID, documentID, userID, at, origin.IP, origin.UserAgent, version})};
      // Appended before the insert because the row stores the position it returns. Both use the
      // same connection, so that the row and its entry belong to one transaction.
      const std::int64_t position = AuditChain::append(c, link);
      c.exec(kInsertAccess, entry.ID, entry.CreatedAt, entry.UpdatedAt, documentID, userID, origin.IP,
             origin.UserAgent, at, position, version);
    });
  });
}

// Returns false, with neither a row nor a chain entry written, when the document is missing or
// archived.
bool FileOpenings::record(const std::string& documentID, const std::string& userID, const Origin& origin) {
  return withContext("record document opening", [&] {
    db::BaseModel entry;
    entry.ID = base::NewTimeOrderedUUID();
    db::BeforeCreate(entry, base::Now());
    const std::string at = base::FormatDBTime(entry.CreatedAt);
    return db_.grouped([&](db::Connection& c) {
      // An optional rather than a scalar, so that a missing document stays distinct from a version
      // number.
      const std::optional<std::int64_t> version =
          c.find(kActiveDocumentVersion, [](const db::Row& r) { return r.int64(0); }, documentID);
      if (!version) return false;
      // The entry kind and the digest function differ from those of a page opening, so the two
      // sorts of entry remain distinguishable in the chain.
      const std::int64_t position = AuditChain::append(
          c, {kEntryFileOpening, entry.ID, documentID, userID, at,
              FileOpeningDigest({entry.ID, documentID, userID, at, origin.IP, origin.UserAgent, *version})});
      c.exec(kInsertFileOpening, entry.ID, entry.CreatedAt, entry.UpdatedAt, documentID, userID, origin.IP,
             origin.UserAgent, at, position, *version);
      return true;
    });
  });
}

std::optional<base::Time> FileOpenings::firstOfCurrentVersion(const std::string& documentID,
                                                             const std::string& userID) {
  return withContext("load document openings", [&] {
    // find wraps its result in an optional and the column is one too; value_or flattens the two,
    // so no row and a NULL minimum both come out as nullopt.
    return db_.acquire()->find(kFirstFileOpening, [](const db::Row& r) { return r.optTime(0); }, documentID,
                               userID)
        .value_or(std::nullopt);
  });
}

// Takes the version from the caller instead of the document, so it also answers for superseded
// versions. The time is returned as the stored text, not parsed.
std::optional<std::string> FileOpenings::firstOfVersion(const std::string& documentID, const std::string& userID,
                                                       std::int64_t version) {
  return withContext("load document openings", [&] {
    return db_.acquire()
        ->find(kFirstFileOpeningOfVersion, [](const db::Row& r) { return r.optText(0); }, documentID, userID,
               version)
        .value_or(std::nullopt);
  });
}

// Looks at page openings only; file openings are kept in a table of their own and do not count
// here.
bool AccessLogs::hasOpened(const std::string& documentID, const std::string& userID) {
  return withContext("load access logs",
                     [&] { return db_.acquire()->scalar(kHasOpened, documentID, userID) > 0; });
}

std::optional<base::Time> Acknowledgments::acknowledgedAt(const std::string& documentID,
                                                          const std::string& userID) {
  return withContext("load acknowledgment", [&] {
    return db_.acquire()->find(kAcknowledgedAt, [](const db::Row& r) { return r.time(0); }, documentID,
                               userID);
  });
}

// The checks run in a fixed order and the first that fails decides the outcome: document gone,
// version changed, user gone, not opened. They share the callback with the insert, so the answer
// rests on the same state the row is written against.
AckOutcome Acknowledgments::acknowledge(const std::string& documentID, const std::string& userID,
                                        const Origin& origin, std::optional<std::int64_t> shownVersion) {
  db::Acknowledgment ack;
  // Written out here instead of using withContext because one database error, the foreign key
  // violation, has to become an outcome and not an exception.
  try {
    ack.ID = base::NewTimeOrderedUUID();
    db::BeforeCreate(ack, base::Now());
    const std::string at = base::FormatDBTime(ack.CreatedAt);
    return db_.grouped([&](db::Connection& c) {
      struct Current {
        std::string content;
        std::int64_t version;
        bool requireOpening;
      };
      const auto current = c.find(
          kActiveDocumentContent, [](const db::Row& r) { return Current{r.text(0), r.int64(1), r.boolean(2)}; },
          documentID);
      if (!current) return AckOutcome::kDocumentGone;
      const std::string& content = current->content;
      const std::int64_t version = current->version;
      // If the page showed version 3 and version 4 has been published since, nothing is written.
      // Without a shownVersion the check is skipped and the current version is acknowledged.
      if (shownVersion && *shownVersion != version) return AckOutcome::kVersionChanged;
      if (c.scalar(kUserActive, userID) == 0) return AckOutcome::kUserGone;
      // Read in the transaction that writes: an opening recorded before this press counts, and
      // someone who acknowledged before the requirement was set is not asked again.
      if (current->requireOpening && c.scalar(kHasFileOpening, documentID, userID, version) == 0 &&
          c.scalar(kHasAcknowledged, documentID, userID) == 0) {
        // Both counts must be zero to get here. Someone who opened the file of version 1 only, and
        // never acknowledged, is refused once version 2 is current, because the opening is looked
        // up by version.
        return AckOutcome::kNotOpened;
      }
      // The row names the position its entry will take; a second press inserts nothing and so
      // adds no entry.
      const std::int64_t position = AuditChain::nextPosition(c);
      if (c.exec(kInsertAcknowledgment, ack.ID, ack.CreatedAt, ack.UpdatedAt, documentID, userID, at,
                 origin.IP, origin.UserAgent, content, position, version) > 0) {
        // This digest also covers the content hash, which ties the acknowledgment to the exact
        // file as well as to the version number.
        AuditChain::append(c, {kEntryAcknowledgment, ack.ID, documentID, userID, at,
                               AcknowledgmentDigest({ack.ID, documentID, userID, at, origin.IP,
                                                     origin.UserAgent, content, version})});
      }
      // A second press ends here too: the caller sees kRecorded while the first row, with its time
      // and version, stays as it was.
      return AckOutcome::kRecorded;
    });
  } catch (const db::Error& e) {
    // Purged between the check and the insert.
    if (e.isForeignKeyViolation()) return AckOutcome::kDocumentGone;
    // Other database errors are passed on with context. This handler has to stand before the
    // general one, which would otherwise catch db::Error first.
    base::RethrowWrapped("record acknowledgment");
  } catch (const std::exception&) {
    base::RethrowWrapped("record acknowledgment");
  }
}

// The time comes back as stored text, the same form that went into the digest, so it can be
// compared without a round trip through parsing.
std::optional<AcknowledgmentRecord> Acknowledgments::record(const std::string& documentID,
                                                            const std::string& userID) {
  return withContext("load acknowledgment", [&] {
    return db_.acquire()->find(
        kAcknowledgmentRecord,
        [](const db::Row& r) {
          return AcknowledgmentRecord{r.text(0), r.text(1), r.text(2), r.int64(3), r.text(4),
                                      r.int64(5)};
        },
        documentID, userID);
  });
}

// Covers all versions: a user who acknowledged an earlier one is in the set.
std::unordered_set<std::string> Acknowledgments::acknowledgedUserIDs(const std::string& documentID) {
  return withContext("load acknowledgments", [&] {
    std::unordered_set<std::string> ids;
    db_.acquire()->each(kAcknowledgedUsers, [&](const db::Row& r) { ids.insert(r.text(0)); }, documentID);
    return ids;
  });
}

std::vector<RecentEvent> Acknowledgments::recent(int limit) {
  return withContext("load recent acknowledgments", [&] {
    std::vector<RecentEvent> out;
    db_.acquire()->each(
        kRecentAcknowledgments,
        [&](const db::Row& r) {
          // RecentEvent is shared with notifications: the empty channel and the false flag fill
          // the fields that an acknowledgment has no value for.
          out.push_back({r.text(0), r.text(1), "", r.time(2), false, r.text(3), r.text(4), r.boolean(5)});
        },
        limit);
    return out;
  });
}

CountsByID Acknowledgments::countsByDocument() {
  return withContext("count document acknowledgments", [&] { return countsBy(db_, kAcknowledgmentsPerDocument); });
}

CountsByID Acknowledgments::countsByUser() {
  return withContext("count user acknowledgments", [&] { return countsBy(db_, kAcknowledgmentsPerUser); });
}

void NotificationLogs::recordAll(const std::vector<NotificationRecord>& records) {
  withContext("record notifications", [&] {
    // Taken once, so every row of the batch carries the same time and sorts together.
    const base::Time now = base::Now();
    // One transaction for the batch: if an insert throws, the rows before it are not kept either.
    // An empty list writes nothing.
    db_.transaction([&](db::Connection& c) {
      for (const NotificationRecord& r : records) {
        db::NotificationLog entry;
        db::BeforeCreate(entry, now);
        c.exec(kInsertNotification, entry.ID, entry.CreatedAt, entry.UpdatedAt, r.DocumentID, r.UserID,
               r.Channel, entry.CreatedAt);
      }
    });
  });
}

std::vector<RecentEvent> NotificationLogs::recent(int limit) {
  return withContext("load recent notifications", [&] {
    std::vector<RecentEvent> out;
    // The limit is bound once and used three times as ?1. With 10, each side gives at most 10 rows
    // and the outer query keeps the newest 10 of up to 20; a row outside its own side's newest 10
    // could not be among them.
    db_.acquire()->each(
        kRecentNotifications,
        [&](const db::Row& r) {
          // Column 4 is 1 for a chat post and 0 for a notification to a person. A post has an
          // empty user name and ID and 0 in column 7, so that last value says something about a
          // user only when column 4 is 0.
          out.push_back({r.text(0), r.text(1), r.text(2), r.optTime(3), r.boolean(4), r.text(5),
                         r.text(6), r.boolean(7)});
        },
        limit);
    return out;
  });
}

CountsByID NotificationLogs::countsByDocument() {
  // Counts rows of notification_logs alone; the chat posts that recent mixes in are not part of
  // it.
  return withContext("count notifications", [&] { return countsBy(db_, kNotificationsPerDocument); });
}

}  // namespace veridy::store
