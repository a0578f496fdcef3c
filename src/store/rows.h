#pragma once
// How the stores read their rows: one select list per table and the mapping of a row in that
// column order onto its record. Shared by the stores only; nothing above them sees a Row.

#include <string_view>

#include "db/database.h"
#include "db/models.h"

namespace veridy::store {

// Spelled as literals so that statements are whole constants joined at compile time:
// "SELECT " VERIDY_DOCUMENT_COLUMNS " FROM documents ...".
#define VERIDY_DOCUMENT_COLUMNS                                                                 \
  "id, created_at, updated_at, friendly_name, type, link_slug, link_target, uploaded_path, " \
  "original_filename, mime_type, deleted_at, content_sha256, version, version_at, version_note, " \
  "require_opening"
// The number of columns above: where a statement's own columns begin after them.
inline constexpr int kDocumentColumns = 16;
#define VERIDY_USER_COLUMNS \
  "id, created_at, updated_at, name, email, slack_handle, rocket_chat_username, deleted_at"
#define VERIDY_ADMIN_COLUMNS "id, created_at, updated_at, email, password_hash, force_password_reset"

db::Document documentFromRow(const db::Row& r);
db::User userFromRow(const db::Row& r);
db::Admin adminFromRow(const db::Row& r);

// Runs fn; a failure comes out as "context: cause", the one place a store adds its context.
template <typename Fn>
auto withContext(std::string_view context, Fn&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const std::exception&) {
    base::RethrowWrapped(context);
  }
}

}  // namespace veridy::store
