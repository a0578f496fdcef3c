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
};

// What an acknowledgment of a link document names: the SHA-256 (hex) of the target's text.
std::string LinkContentHash(std::string_view target);

enum class RestoreOutcome { kRestored, kGone, kSlugTaken };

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
  bool archive(const std::string& id);
  // kSlugTaken when an active document holds the slug meanwhile; kGone when the row is no
  // longer archived.
  RestoreOutcome restore(const std::string& id);
  // Deletes an archived document with its assignments, openings, acknowledgments and
  // notification records in one transaction and returns the file the row named (empty when
  // none). Throws errNoLongerArchived when the row was restored or deleted meanwhile.
  std::optional<std::string> purge(const std::string& id);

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
