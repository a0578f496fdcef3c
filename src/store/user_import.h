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

struct ImportRow {
  std::size_t Line = 0;  // in the file, for the administrator
  UserFields Fields;
  std::vector<std::string> Groups;  // names as parseList gives them
  std::string Error;                // the row's refusal; such a row is never written
};

enum class ImportAction { kNew, kUpdate, kUnchanged, kError };

struct ImportDecision {
  ImportAction Action = ImportAction::kNew;
  std::string UserID;                // of the matched user
  std::vector<std::string> Changed;  // the columns an update changes, in file order
  std::string Error;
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

  // What apply would do with each row now, in row order. Writes nothing.
  std::vector<ImportDecision> preview(const std::vector<ImportRow>& rows,
                                      const ImportColumns& columns);

  // Decides again against the users as they are now, and writes every row without an error in
  // one transaction. A row that changes nothing is not touched (its updated_at stays).
  ImportCounts apply(const std::vector<ImportRow>& rows, const ImportColumns& columns);

  // Every active user in the users list's order, with the names of their groups in name order.
  void eachActive(const std::function<void(const db::User&, const std::vector<std::string>&)>& fn);

 private:
  db::Database& db_;
};

}  // namespace veridy::store
