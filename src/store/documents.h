#pragma once
// The documents table: lookups by state, slug checks, the document's own changes and the purge
// that takes its history with it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/database.h"
#include "db/models.h"
#include "store/errors.h"
#include "store/summaries.h"

namespace veridy::store {

// One entry of the public directory.
struct DirectoryEntry {
  std::string FriendlyName;
  std::string Slug;
};

// What an edit changes besides name and slug: a new link target, or a newly stored file.
struct DocumentChange {
  std::string FriendlyName;
  std::string LinkSlug;
  std::optional<std::string> LinkTarget;
  struct File {
    std::string RelativePath;
    std::string MimeType;
    std::string OriginalName;
    std::string Sha256;  // hex, of the bytes as they were uploaded
  };
  std::optional<File> NewFile;
  bool RequireOpening = false;
};

// What an acknowledgment of a link document names: the SHA-256 (hex) of the target's text.
std::string LinkContentHash(std::string_view target);

enum class RestoreOutcome { kRestored, kGone, kSlugTaken };

// A version of a document that a newer one replaced.
struct DocumentVersion {
  std::int64_t Version = 1;
  std::string Type;
  std::optional<std::string> LinkTarget;
  std::optional<std::string> UploadedPath;
  std::optional<std::string> OriginalFilename;
  std::optional<std::string> ContentSha256;
  std::optional<std::string> Note;
  base::Time PublishedAt{};
  base::Time SupersededAt{};
};

class Documents {
 public:
  explicit Documents(db::Database& database) : db_(database) {}

  // By id, in the state the caller needs; nullopt when there is no such row in that state.
  std::optional<db::Document> findActive(const std::string& id);
  std::optional<db::Document> findArchived(const std::string& id);
  std::optional<db::Document> findAny(const std::string& id);
  std::optional<db::Document> findActiveBySlug(const std::string& slug);

  // True when an active document other than `excludeID` (none when empty) uses the slug.
  bool slugTaken(const std::string& slug, const std::string& excludeID = "");

  // Gives the document its id and times, then inserts it.
  void create(db::Document& doc);
  // False when the document is no longer active (nothing was changed).
  bool update(const std::string& id, const DocumentChange& change);
  // Saves the change as the document's next version, in one transaction: what the current
  // version was is kept in document_versions (its upload stays on disk), its openings and
  // acknowledgments move unchanged to the superseded_ tables (so every recipient is pending
  // again and the audit chain still covers them), and the automatic reminders start over from
  // now. Returns the new version number, or nullopt when the document is no longer active.
  std::optional<std::int64_t> publishVersion(const std::string& id, const DocumentChange& change,
                                             const std::string& note);
  // The document's earlier versions, newest first.
  std::vector<DocumentVersion> versions(const std::string& id);
  bool archive(const std::string& id);
  // kSlugTaken when an active document holds the slug meanwhile; kGone when the row is no
  // longer archived.
  RestoreOutcome restore(const std::string& id);
  // Deletes an archived document with its assignments, openings, acknowledgments (of every
  // version) and notification records in one transaction and returns the uploads the row and
  // its earlier versions named, for the caller to remove. Throws errNoLongerArchived when the
  // row was restored or deleted meanwhile.
  std::vector<std::string> purge(const std::string& id);

  // Documents, archived or not, stored before content hashes were taken.
  std::vector<db::Document> withoutContentHash();
  void setContentHash(const std::string& id, const std::string& sha256);

  std::vector<db::Document> listActive();    // newest first
  std::vector<db::Document> listArchived();  // most recently archived first
  std::vector<DirectoryEntry> directory();   // active documents by friendly name
  std::int64_t countActive();
  // Every active document with the counts of the documents list (documentSummaries).
  std::vector<documentSummary> summaries() { return documentSummaries(db_); }

 private:
  db::Database& db_;
};

}  // namespace veridy::store
