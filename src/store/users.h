#pragma once
// The users table (the recipients): lookups by state, the user's own changes, the purge that
// takes their history with it, and the outstanding acknowledgments per user.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "db/database.h"
#include "db/models.h"
#include "store/errors.h"

namespace veridy::store {

// The columns an administrator edits; each optional one is null when absent.
struct UserFields {
  std::string Name;
  std::optional<std::string> Email;
  std::optional<std::string> SlackHandle;
  std::optional<std::string> RocketChatUsername;
};

// The refusal of an address that `owner`, another active user, has in another letter case
// (Users::caseVariantOwner), naming them; the users form and the import say it alike.
std::string caseVariantRefusal(const db::User& owner);

class Users {
 public:
  explicit Users(db::Database& database) : db_(database) {}

  std::optional<db::User> findActive(const std::string& id);
  std::optional<db::User> findArchived(const std::string& id);
  std::optional<db::User> findAny(const std::string& id);

  std::unordered_set<std::string> activeIDs();
  std::vector<db::User> listArchived();  // most recently archived first
  std::int64_t countActive();

  // One page of the active users, in the database's plain text order of their names ("name
  // asc", then id), and how many there are in all.
  // A non-empty `search` keeps only those whose name or e-mail address contains it (letters
  // of the ASCII range compared without regard to case; '%' and '_' are plain characters).
  struct Page {
    std::vector<db::User> Users;
    std::int64_t Total = 0;
  };
  Page listActivePage(std::string_view search, std::int64_t offset, std::int64_t limit);
  // The same narrowed to the members of one group (`groupID` empty: everyone).
  Page listActivePage(std::string_view search, const std::string& groupID, std::int64_t offset,
                      std::int64_t limit);

  // Outstanding acknowledgments of the given users (a page of the list costs its own rows):
  // assignments to active documents without an acknowledgment. Users with none may be missing
  // from the map.
  std::unordered_map<std::string, std::int64_t> pendingCounts(const std::vector<std::string>& userIDs);

  // One person, one address: the active user, other than `exceptID`, whose address is `email`
  // in another letter case. Addresses are compared as whole texts with the ASCII letters folded:
  // predictable (the same rule in SQL, here and in the import), and the domain part is
  // case-insensitive anyway while mail systems in practice treat the local part so too. An
  // address that is the same to the letter is no conflict: several people may share a mailbox.
  std::optional<db::User> caseVariantOwner(const std::string& email, const std::string& exceptID);
  // For each of the given users whose address another active user has in another letter case,
  // those others' names, by name. Users without such a twin are missing from the map.
  std::unordered_map<std::string, std::vector<std::string>> caseVariantsOf(
      const std::vector<std::string>& userIDs);

  // Gives the user an id and times, then inserts them.
  db::User create(const UserFields& fields);
  // Each returns false when the user was not in the state the change needs (nothing changed).
  bool update(const std::string& id, const UserFields& fields);
  // The same, with the user's groups made exactly `groups` (Groups::setUserGroups), all in one
  // transaction: a failure saves neither.
  db::User create(const UserFields& fields, const std::vector<std::string>& groups);
  bool update(const std::string& id, const UserFields& fields, const std::vector<std::string>& groups);
  // Within the caller's transaction.
  static db::User create(db::Connection& c, const UserFields& fields);
  static bool update(db::Connection& c, const std::string& id, const UserFields& fields);
  bool archive(const std::string& id);
  bool restore(const std::string& id);
  // Each in one transaction; how many changed state (those already in it are not counted).
  std::int64_t archiveMany(const std::vector<std::string>& ids);
  std::int64_t restoreMany(const std::vector<std::string>& ids);
  // Deletes an archived user with their assignments, openings, acknowledgments and
  // notification records in one transaction. Throws errNoLongerArchived when the user was
  // restored or deleted meanwhile.
  void purge(const std::string& id);

 private:
  // Runs `sql` (archiving or restoring: time, id) for each id in one transaction; how many
  // rows it changed.
  std::int64_t setStateOf(std::string_view sql, const std::vector<std::string>& ids, std::string_view context);

  db::Database& db_;
};

}  // namespace veridy::store
