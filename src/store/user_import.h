#pragma once
// Recipients in bulk: what an import file would change, the change itself in one transaction,
// and the active recipients with their groups for the export that such a file is made from.
//
// A row is matched to an active user by e-mail address, letter case ignored (of a display-name
// form, the address in the angle brackets); a row without an address by name, letter case
// ignored, among the active users without one. Archived users are never matched: their
// history stays theirs, and a row with their address makes a new user. A row that matches
// several active users is refused rather than guessed.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"
#include "db/models.h"
#include "store/users.h"

namespace veridy::store {

// The optional columns a file has. A column left out keeps what each matched user has.
struct ImportColumns {
  bool SlackHandle = false;
  bool RocketChatUsername = false;
  bool Groups = false;
};

// A column of an import file that is none of the known ones: its cells are not imported,
// unless it is the one chosen to name each row's group (ImportRow::MappedGroup).
struct IgnoredColumn {
  std::size_t Index = 0;        // its position in the header row, from 0
  std::string Header;           // as typed, trimmed
  bool LooksLikeGroup = false;  // named like a department, team or group

  bool operator==(const IgnoredColumn&) const = default;
};

struct ImportRow {
  std::size_t Line = 0;  // in the file, for the administrator
  UserFields Fields;
  std::vector<std::string> Groups;  // names as parseList gives them
  std::string Error;                // the row's refusal; such a row is never written
  // A group the row's person joins beside whatever else the row says (a department column
  // mapped to groups), created when missing; empty for none.
  std::string MappedGroup{};
};

enum class ImportAction { kNew, kUpdate, kUnchanged, kError };

// One value an update changes: the column as the file names it, the stored value and the
// file's ("" for none; groups as formatList writes them).
struct ImportChange {
  std::string Column;
  std::string Old;
  std::string New;

  bool operator==(const ImportChange&) const = default;
};

struct ImportDecision {
  ImportAction Action = ImportAction::kNew;
  std::string UserID;                 // of the matched user
  std::vector<ImportChange> Changed;  // what an update changes, in file order
  std::string Error;
};

// A group that the rows' MappedGroup cells name, and how many people it gains: those of rows
// without an error who are not members yet.
struct ImportGroupPlan {
  std::string Name;     // the existing group's name, or the first spelling in the file
  bool Exists = false;  // false: created by the import
  std::int64_t Joining = 0;
};

struct ImportPreview {
  std::vector<ImportDecision> Decisions;  // in row order
  std::vector<ImportGroupPlan> Groups;    // by name, letter case ignored
};

struct ImportCounts {
  std::int64_t Created = 0;
  std::int64_t Updated = 0;
  std::int64_t Unchanged = 0;
  std::int64_t Errors = 0;
};

class UserImport {
 public:
  explicit UserImport(db::Database& database) : db_(database) {}

  // The key rows and users are matched by; two rows of one file with the same key are the
  // same person twice.
  static std::string matchKey(const UserFields& fields);

  // What apply would do with each row now, and with the groups the rows' MappedGroup cells
  // name. Writes nothing.
  ImportPreview preview(const std::vector<ImportRow>& rows, const ImportColumns& columns);

  // Decides again against the users as they are now, and writes every row without an error in
  // one transaction. A row that changes nothing is not touched (its updated_at stays).
  ImportCounts apply(const std::vector<ImportRow>& rows, const ImportColumns& columns);

  // Every active user in the users list's order, with the names of their groups in name order.
  void eachActive(const std::function<void(const db::User&, const std::vector<std::string>&)>& fn);

 private:
  db::Database& db_;
};

}  // namespace veridy::store
