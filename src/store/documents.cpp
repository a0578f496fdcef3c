/*
 * Stores documents from creation through edits and new versions to archiving and the final purge.
 * A document is active while deleted_at is NULL and archived once it is set. The edits, archive,
 * restore and purge test that state in their own SQL, so a statement that matches no row is how
 * they learn the document has moved on. publishVersion and purge touch several tables, so they run
 * in one transaction where the order of steps matters. An edit through update leaves
 * acknowledgments alone, while publishVersion sets them aside and the recipients become pending
 * again.
 */
#include "store/documents.h"

#include "base/crypto.h"
#include "store/audit_chain.h"
#include "store/rows.h"

namespace veridy::store {

namespace {

constexpr std::string_view kFindActive =
    "SELECT " VERIDY_DOCUMENT_COLUMNS
    " FROM documents WHERE id = ? AND deleted_at IS NULL ORDER BY id LIMIT 1";
constexpr std::string_view kFindArchived =
    "SELECT " VERIDY_DOCUMENT_COLUMNS
    " FROM documents WHERE id = ? AND deleted_at IS NOT NULL ORDER BY id LIMIT 1";
constexpr std::string_view kFindAny =
    "SELECT " VERIDY_DOCUMENT_COLUMNS " FROM documents WHERE id = ? ORDER BY id LIMIT 1";
// An archived document may carry the same slug as an active one, so the deleted_at test decides
// which of them a link reaches.
constexpr std::string_view kFindActiveBySlug =
    "SELECT " VERIDY_DOCUMENT_COLUMNS
    " FROM documents WHERE link_slug = ? AND deleted_at IS NULL ORDER BY id LIMIT 1";

constexpr std::string_view kCountSlug =
    "SELECT count(*) FROM documents WHERE link_slug = ? AND deleted_at IS NULL";
constexpr std::string_view kCountSlugOfOthers =
    "SELECT count(*) FROM documents WHERE link_slug = ? AND id <> ? AND deleted_at IS NULL";

// Values are bound by position, here with original_filename before mime_type. kUpdateWithFile has
// the two the other way round, and as both are text a swapped argument would go unnoticed.
constexpr std::string_view kInsert =
    "INSERT INTO documents (id, created_at, updated_at, friendly_name, type, link_slug, "
    "link_target, uploaded_path, original_filename, mime_type, content_sha256, require_opening) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kUpdateWithTarget =
    "UPDATE documents SET friendly_name = ?, link_slug = ?, link_target = ?, content_sha256 = ?, "
    "require_opening = ?, updated_at = ? "
    "WHERE id = ? AND deleted_at IS NULL";
constexpr std::string_view kUpdateWithFile =
    "UPDATE documents SET friendly_name = ?, link_slug = ?, uploaded_path = ?, mime_type = ?, "
    "original_filename = ?, content_sha256 = ?, require_opening = ?, updated_at = ? "
    "WHERE id = ? AND deleted_at IS NULL";
constexpr std::string_view kUpdateNameAndSlug =
    "UPDATE documents SET friendly_name = ?, link_slug = ?, require_opening = ?, updated_at = ? "
    "WHERE id = ? AND deleted_at IS NULL";
// The test on deleted_at keeps the first archiving time: archiving again matches no row and does
// not move the date that listArchived sorts by.
constexpr std::string_view kArchive =
    "UPDATE documents SET deleted_at = ? WHERE id = ? AND deleted_at IS NULL";
constexpr std::string_view kRestore =
    "UPDATE documents SET deleted_at = NULL, updated_at = ? WHERE id = ? AND deleted_at IS NOT NULL";

constexpr std::string_view kArchivedUploadPath =
    "SELECT uploaded_path FROM documents WHERE id = ? AND deleted_at IS NOT NULL";
constexpr std::string_view kPurgeAssignments = "DELETE FROM assignments WHERE document_id = ?";
constexpr std::string_view kPurgeAccessLogs = "DELETE FROM access_logs WHERE document_id = ?";
constexpr std::string_view kPurgeFileOpenings = "DELETE FROM file_openings WHERE document_id = ?";
constexpr std::string_view kPurgeAcknowledgments = "DELETE FROM acknowledgments WHERE document_id = ?";
constexpr std::string_view kPurgeNotificationLogs =
    "DELETE FROM notification_logs WHERE document_id = ?";
constexpr std::string_view kPurgeChatPosts = "DELETE FROM chat_posts WHERE document_id = ?";
constexpr std::string_view kPurgeSupersededAccessLogs =
    "DELETE FROM superseded_access_logs WHERE document_id = ?";
constexpr std::string_view kPurgeSupersededAcknowledgments =
    "DELETE FROM superseded_acknowledgments WHERE document_id = ?";
constexpr std::string_view kVersionUploads =
    "SELECT uploaded_path FROM document_versions WHERE document_id = ? AND "
    "coalesce(uploaded_path, '') <> ''";

// Copies the documents row as it stands, so it has to run before that row is changed. The one
// bound time ?2 serves as created_at, updated_at and superseded_at. A document that was never
// republished has no version_at, and its created_at then stands as the publishing time.
constexpr std::string_view kKeepVersion =
    "INSERT INTO document_versions (id, created_at, updated_at, document_id, version, type, "
    "link_target, uploaded_path, original_filename, mime_type, content_sha256, note, "
    "published_at, superseded_at) "
    "SELECT ?1, ?2, ?2, id, version, type, link_target, uploaded_path, original_filename, "
    "mime_type, content_sha256, version_note, coalesce(version_at, created_at), ?2 "
    "FROM documents WHERE id = ?3 AND deleted_at IS NULL";
// The copies keep their id, chain_seq and version, so a superseded row can still be matched to the
// one it came from.
constexpr std::string_view kSupersedeAccessLogs =
    "INSERT INTO superseded_access_logs (id, created_at, updated_at, document_id, user_id, ip, "
    "user_agent, accessed_at, chain_seq, version, superseded_at) "
    "SELECT id, created_at, updated_at, document_id, user_id, ip, user_agent, accessed_at, "
    "chain_seq, version, ?1 FROM access_logs WHERE document_id = ?2";
constexpr std::string_view kSupersedeAcknowledgments =
    "INSERT INTO superseded_acknowledgments (id, created_at, updated_at, document_id, user_id, "
    "acknowledged_at, ip, user_agent, content_sha256, chain_seq, version, superseded_at) "
    "SELECT id, created_at, updated_at, document_id, user_id, acknowledged_at, ip, user_agent, "
    "content_sha256, chain_seq, version, ?1 FROM acknowledgments WHERE document_id = ?2";
// The new row state describes the version now in force. With version 4 current, publishing on the
// 10th makes it 5 with version_at the 10th; publishing again on the 20th stores 5 in
// document_versions as published on the 10th and superseded on the 20th.
constexpr std::string_view kNextVersion =
    "UPDATE documents SET version = version + 1, version_at = ?, version_note = ?, updated_at = ? "
    "WHERE id = ? AND deleted_at IS NULL";
constexpr std::string_view kCurrentVersion = "SELECT version FROM documents WHERE id = ?";
// Every recipient's plan starts again from the new version, reminded or not: the first
// reminder one interval after it.
constexpr std::string_view kRestartReminders =
    "UPDATE assignments SET reminders_sent = 0, last_reminded_at = ?1 WHERE document_id = ?2 AND "
    "(coalesce(reminders_sent, 0) <> 0 OR last_reminded_at IS DISTINCT FROM ?1)";
constexpr std::string_view kVersions =
    "SELECT version, type, link_target, uploaded_path, original_filename, content_sha256, note, "
    "published_at, superseded_at FROM document_versions WHERE document_id = ? "
    "ORDER BY version DESC";
constexpr std::string_view kPurgeDocument =
    "DELETE FROM documents WHERE id = ? AND deleted_at IS NOT NULL";

constexpr std::string_view kWithoutContentHash =
    "SELECT " VERIDY_DOCUMENT_COLUMNS " FROM documents WHERE content_sha256 IS NULL";
constexpr std::string_view kSetContentHash =
    "UPDATE documents SET content_sha256 = ? WHERE id = ? AND content_sha256 IS NULL";

constexpr std::string_view kListActive =
    "SELECT " VERIDY_DOCUMENT_COLUMNS
    " FROM documents WHERE deleted_at IS NULL ORDER BY created_at DESC";
constexpr std::string_view kListArchived =
    "SELECT " VERIDY_DOCUMENT_COLUMNS
    " FROM documents WHERE deleted_at IS NOT NULL ORDER BY deleted_at DESC";
constexpr std::string_view kDirectory =
    "SELECT friendly_name, link_slug FROM documents WHERE deleted_at IS NULL "
    "ORDER BY friendly_name ASC";
constexpr std::string_view kCountActive = "SELECT count(*) FROM documents WHERE deleted_at IS NULL";

}  // namespace

// Hashes the text of the link itself, not the page behind it: a changed address gives a new hash,
// a changed page does not.
std::string LinkContentHash(std::string_view target) { return base::HexEncode(base::Sha256(target)); }

std::optional<db::Document> Documents::findActive(const std::string& id) {
  return withContext("load document", [&] { return db_.acquire()->find(kFindActive, documentFromRow, id); });
}

std::optional<db::Document> Documents::findArchived(const std::string& id) {
  return withContext("load document",
                     [&] { return db_.acquire()->find(kFindArchived, documentFromRow, id); });
}

std::optional<db::Document> Documents::findAny(const std::string& id) {
  return withContext("load document", [&] { return db_.acquire()->find(kFindAny, documentFromRow, id); });
}

std::optional<db::Document> Documents::findActiveBySlug(const std::string& slug) {
  return withContext("document lookup",
                     [&] { return db_.acquire()->find(kFindActiveBySlug, documentFromRow, slug); });
}

// With excludeID the document's own row is not counted, so saving it with its slug unchanged
// passes. Slugs of archived documents count as free, which is why restore can find its slug taken.
// The answer holds only for the moment of the query; the unique index has the last word when the
// row is written.
bool Documents::slugTaken(const std::string& slug, const std::string& excludeID) {
  return withContext("validate slug", [&] {
    auto lease = db_.acquire();
    if (excludeID.empty()) return lease->scalar(kCountSlug, slug) > 0;
    return lease->scalar(kCountSlugOfOthers, slug, excludeID) > 0;
  });
}

// Changes the caller's doc as well as the table: the id and times that go into the row are left in
// it for the caller to use.
void Documents::create(db::Document& doc) {
  withContext("create document", [&] {
    db::BeforeCreate(doc, base::Now());
    // A link's hash is computed here and replaces whatever the caller had set. For other documents
    // ContentSha256 is stored as given.
    if (doc.Type == db::kDocumentTypeLink && doc.LinkTarget) doc.ContentSha256 = LinkContentHash(*doc.LinkTarget);
    db_.acquire()->exec(kInsert, doc.ID, doc.CreatedAt, doc.UpdatedAt, doc.FriendlyName, doc.Type,
                        doc.LinkSlug, doc.LinkTarget, doc.UploadedPath, doc.OriginalFilename,
                        doc.MimeType, doc.ContentSha256, doc.RequireOpening);
  });
}

// Returns false when no active document has this id. The version, its acknowledgments and the
// reminder counts stay as they are, even when the target or file is replaced.
bool Documents::update(const std::string& id, const DocumentChange& change) {
  return withContext("update document", [&] {
    auto lease = db_.acquire();
    const base::Time now = base::Now();
    // A link target takes precedence: if the change also held a new file, the file would be
    // ignored. publishVersion chooses in the same order, and the two should stay alike.
    if (change.LinkTarget) {
      return lease->exec(kUpdateWithTarget, change.FriendlyName, change.LinkSlug, *change.LinkTarget,
                         LinkContentHash(*change.LinkTarget), change.RequireOpening, now, id) > 0;
    }
    if (change.NewFile) {
      const auto& file = *change.NewFile;
      return lease->exec(kUpdateWithFile, change.FriendlyName, change.LinkSlug, file.RelativePath,
                         file.MimeType, file.OriginalName, file.Sha256, change.RequireOpening, now, id) > 0;
    }
    // With neither a target nor a file, the stored content and its hash are left untouched.
    return lease->exec(kUpdateNameAndSlug, change.FriendlyName, change.LinkSlug, change.RequireOpening, now,
                       id) > 0;
  });
}

// Returns the new version number, or nothing when the document is no longer active. The old state
// is copied first, then the documents row is overwritten, then the reminders restart. The steps
// share one time, so the old version ends at the moment the new one begins.
std::optional<std::int64_t> Documents::publishVersion(const std::string& id,
                                                      const DocumentChange& change,
                                                      const std::string& note) {
  return withContext("publish document version", [&] {
    return db_.transaction([&](db::Connection& c) -> std::optional<std::int64_t> {
      const base::Time now = base::Now();
      // Used only for the id and creation time of the document_versions row; the other columns
      // come from the documents row in SQL.
      db::BaseModel kept;
      db::BeforeCreate(kept, now);
      // Nothing to keep: archived or purged since the caller looked.
      if (c.exec(kKeepVersion, kept.ID, kept.CreatedAt, id) == 0) return std::nullopt;
      // Copy before delete, for access logs and acknowledgments alike: the other way round there
      // would be nothing left to copy. Once the acknowledgments are gone, the queries for due
      // dates and reminders, which look for a missing acknowledgment, see the recipients as
      // pending again.
      c.exec(kSupersedeAccessLogs, now, id);
      c.exec(kPurgeAccessLogs, id);
      c.exec(kSupersedeAcknowledgments, now, id);
      c.exec(kPurgeAcknowledgments, id);
      // The row counts are not checked here, because kKeepVersion has already found the document
      // active in this same transaction.
      if (change.LinkTarget) {
        c.exec(kUpdateWithTarget, change.FriendlyName, change.LinkSlug, *change.LinkTarget,
               LinkContentHash(*change.LinkTarget), change.RequireOpening, now, id);
      } else if (change.NewFile) {
        const auto& file = *change.NewFile;
        c.exec(kUpdateWithFile, change.FriendlyName, change.LinkSlug, file.RelativePath,
               file.MimeType, file.OriginalName, file.Sha256, change.RequireOpening, now, id);
      } else {
        c.exec(kUpdateNameAndSlug, change.FriendlyName, change.LinkSlug, change.RequireOpening, now, id);
      }
      // An empty note is stored as NULL. The note belongs to the version being published, and
      // moves to document_versions with it at the next publishing.
      c.exec(kNextVersion, now, note.empty() ? std::optional<std::string>() : note, now, id);
      // Setting the last reminder to now makes reminderDue wait a full interval: with EveryDays 3
      // and a version published on the 10th, none is due before the 13th, even if the due date's
      // lead time has already begun.
      c.exec(kRestartReminders, now, id);
      return c.scalar(kCurrentVersion, id);
    });
  });
}

// Lists superseded versions only, newest first; the current one lives in the documents row. The
// fields are filled by position, so the columns of kVersions and the members of DocumentVersion
// must keep the same order.
std::vector<DocumentVersion> Documents::versions(const std::string& id) {
  return withContext("load document versions", [&] {
    std::vector<DocumentVersion> out;
    db_.acquire()->each(
        kVersions,
        [&](const db::Row& r) {
          out.push_back({r.int64(0), r.text(1), r.optText(2), r.optText(3), r.optText(4),
                         r.optText(5), r.optText(6), r.time(7), r.time(8)});
        },
        id);
    return out;
  });
}

bool Documents::archive(const std::string& id) {
  return withContext("archive document",
                     [&] { return db_.acquire()->exec(kArchive, base::Now(), id) > 0; });
}

// Uses its own try block rather than withContext, because a unique violation is an expected
// outcome here and not a failure. kGone means that no archived document has this id: it was
// purged, already restored or never existed.
RestoreOutcome Documents::restore(const std::string& id) {
  try {
    return db_.acquire()->exec(kRestore, base::Now(), id) > 0 ? RestoreOutcome::kRestored
                                                              : RestoreOutcome::kGone;
  } catch (const db::Error& e) {
    // The partial unique index: an active document holds the slug meanwhile.
    if (e.isUniqueViolation()) return RestoreOutcome::kSlugTaken;
    base::RethrowWrapped("restore document");
  } catch (const std::exception&) {
    base::RethrowWrapped("restore document");
  }
}

// Deletes the rows and returns the upload paths they named; removing the files is left to the
// caller. A path can appear twice: after a version is published without a new file, the documents
// row and the kept version both name the same upload.
std::vector<std::string> Documents::purge(const std::string& id) {
  try {
    return db_.transaction([&](db::Connection& c) {
      // Read inside the transaction: the files to remove are the ones the purged rows name.
      std::vector<std::string> paths;
      // find yields nothing when there is no row, and an empty value when the column is NULL;
      // value_or folds both into no path. A document that is not archived also passes through
      // here, and is turned away by the delete further down.
      const std::optional<std::string> path =
          c.find(kArchivedUploadPath, [](const db::Row& r) { return r.optText(0); }, id)
              .value_or(std::nullopt);
      if (path && !path->empty()) paths.push_back(*path);
      c.each(kVersionUploads, [&](const db::Row& r) { paths.push_back(r.text(0)); }, id);
      // Collected while the document's rows still exist, since appendPurge needs the list after
      // they have been deleted.
      const std::vector<std::int64_t> chained =
          AuditChain::chainedRowsOf(c, kEntryPurgeDocument, id);
      c.exec(kPurgeAssignments, id);
      c.exec(kPurgeAccessLogs, id);
      c.exec(kPurgeAcknowledgments, id);
      c.exec(kPurgeSupersededAccessLogs, id);
      c.exec(kPurgeSupersededAcknowledgments, id);
      c.exec(kPurgeFileOpenings, id);
      c.exec(kPurgeNotificationLogs, id);
      c.exec(kPurgeChatPosts, id);
      // Whether the document is still archived is settled only here, after its dependent rows were
      // deleted. The exception must leave the transaction so that those deletes are not committed,
      // for instance when the document was restored in the meantime.
      if (c.exec(kPurgeDocument, id) == 0) throw errNoLongerArchived();
      // Written in the same transaction as the deletes, so the chain entry and the purge take
      // effect together.
      AuditChain::appendPurge(c, kEntryPurgeDocument, id, chained);
      return paths;
    });
  } catch (const errNoLongerArchived&) {
    // Passed on with its own type, so a caller can tell a document that is no longer archived from
    // a database failure. This handler has to stay ahead of the general one, which wraps.
    throw;
  } catch (const std::exception&) {
    base::RethrowWrapped("purge document");
  }
}

// Archived documents are included, as the query tests only the hash.
std::vector<db::Document> Documents::withoutContentHash() {
  return withContext("load documents", [&] {
    std::vector<db::Document> out;
    db_.acquire()->each(kWithoutContentHash, [&](const db::Row& r) { out.push_back(documentFromRow(r)); });
    return out;
  });
}

// Fills a missing hash and never replaces one: if another was stored since withoutContentHash ran,
// the update matches no row and that one stays. updated_at is not moved.
void Documents::setContentHash(const std::string& id, const std::string& sha256) {
  withContext("store content hash", [&] { db_.acquire()->exec(kSetContentHash, sha256, id); });
}

std::vector<db::Document> Documents::listActive() {
  return withContext("load documents", [&] {
    std::vector<db::Document> out;
    db_.acquire()->each(kListActive, [&](const db::Row& r) { out.push_back(documentFromRow(r)); });
    return out;
  });
}

std::vector<db::Document> Documents::listArchived() {
  return withContext("load archived documents", [&] {
    std::vector<db::Document> out;
    db_.acquire()->each(kListArchived, [&](const db::Row& r) { out.push_back(documentFromRow(r)); });
    return out;
  });
}

// Reads just the name and slug of active documents, sorted by name in the database's own text
// order.
std::vector<DirectoryEntry> Documents::directory() {
  return withContext("load documents", [&] {
    std::vector<DirectoryEntry> out;
    db_.acquire()->each(kDirectory, [&](const db::Row& r) { out.push_back({r.text(0), r.text(1)}); });
    return out;
  });
}

std::int64_t Documents::countActive() {
  return withContext("count documents", [&] { return db_.acquire()->scalar(kCountActive); });
}

}  // namespace veridy::store
