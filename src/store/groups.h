#pragma once
// Groups of recipients: named sets a recipient joins any number of, created on the fly the first
// time a name is used. Names match without regard to letter case ("Sales" and "SALES" are one
// group, spelt as it was first written until renamed).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "db/database.h"
#include "db/models.h"

namespace veridy::store {

// A rename to a name another group already has (in any letter case); nothing was changed.
class GroupNameTaken final : public base::Error {
 public:
  GroupNameTaken() : base::Error("another group already has this name") {}
};

// A recipient assigned by joining a group whose document has reminders on, still owed the
// document's notification.
struct JoinNotice {
  db::Document Document;
  db::User User;
  std::optional<base::Time> DueAt;  // the recipient's own, else the document's
};

// The group was deleted meanwhile; nothing was changed.
class GroupGone final : public base::Error {
 public:
  GroupGone() : base::Error("the group no longer exists") {}
};

class Groups {
 public:
  explicit Groups(db::Database& database) : db_(database) {}

  // Longest name in characters.
  static constexpr std::size_t kMaxNameLength = 100;

  // The reason a trimmed name cannot be a group's name, or nullopt when it can: empty, longer
  // than kMaxNameLength, a control character, or a comma (commas separate the names of a list).
  static std::optional<std::string> nameProblem(std::string_view name);
  // The key names are matched by: the case-folded trimmed name.
  static std::string nameKey(std::string_view name);
  // A comma-separated list of names as typed on the user form or in an import file: each name
  // trimmed, empty ones dropped, a name repeated in another letter case kept once (first
  // spelling). Names are not checked here: see nameProblem.
  static std::vector<std::string> parseList(std::string_view list);
  // The names joined as parseList reads them back.
  static std::string formatList(const std::vector<std::string>& names);

  // The names of a typed list (parseList), or the first name's problem (nameProblem).
  struct CheckedList {
    std::vector<std::string> Names;
    std::optional<std::string> Problem;
  };
  static CheckedList checkList(std::string_view list);

  // Every group in name order (case-folded), with its number of active members.
  std::vector<db::Group> list();
  // The same without the counts (Members stays 0): cheap enough for every page that offers
  // the groups to choose from.
  std::vector<db::Group> listNames();
  // One page of the list, and how many groups there are in all. A non-empty `search` keeps
  // those whose name contains it in any letter case.
  struct Page {
    std::vector<db::Group> Groups;
    std::int64_t Total = 0;
  };
  Page listPage(std::string_view search, std::int64_t offset, std::int64_t limit);
  std::optional<db::Group> find(const std::string& id);
  std::optional<db::Group> findByName(std::string_view name);

  // A new group; throws GroupNameTaken when one has the name in any letter case. The name must
  // pass nameProblem.
  db::Group create(std::string_view name);
  // Renames the group; false when it does not exist. Throws GroupNameTaken when another group
  // has the name in any letter case. A change of letter case only is a rename.
  bool rename(const std::string& id, std::string_view name);
  // Deletes the group with its memberships and live assignments; the assignments it made stay.
  bool remove(const std::string& id);

  // The names of the groups of each user, in name order; users in no group are missing.
  std::unordered_map<std::string, std::vector<std::string>> namesOfUsers(
      const std::vector<std::string>& userIDs);
  std::vector<std::string> namesOf(const std::string& userID);

  // Within the caller's transaction: the group with this name in any case, created (as spelt
  // here) when there is none. The name must pass nameProblem.
  static db::Group ensure(db::Connection& c, std::string_view name);
  // Within the caller's transaction: makes the user's memberships exactly the named groups,
  // creating missing groups. Returns the ids of the groups the user joined. An active user
  // joining a group is assigned every active document live-assigned to it (unless already
  // assigned); where that document has reminders on, the assignment owes a join notice.
  static std::vector<std::string> setUserGroups(db::Connection& c, const std::string& userID,
                                                const std::vector<std::string>& names);
  // The same in a transaction of its own.
  std::vector<std::string> setUserGroups(const std::string& userID,
                                         const std::vector<std::string>& names);

  // Adds the users to the group in one transaction, each assigned the group's live documents
  // as when they join from the user form; returns how many joined (members already are not
  // counted). The callers pass existing users. Throws GroupGone when the group was deleted.
  std::int64_t addMembers(const std::string& groupID, const std::vector<std::string>& userIDs);
  // Takes the users out of the group in one transaction; what it assigned them stays. Returns
  // how many left.
  std::int64_t removeMembers(const std::string& groupID, const std::vector<std::string>& userIDs);

  // Assigns the document to the group's active members not yet assigned, in one statement;
  // with `live`, members who join later are assigned too. Returns how many were assigned.
  std::int64_t assignDocument(const std::string& documentID, const std::string& groupID, bool live);
  // The same for several groups in one transaction, each member assigned once; those it
  // assigns get the own due date `due` when one is given.
  std::int64_t assignDocument(const std::string& documentID, const std::vector<std::string>& groupIDs,
                              bool live, const std::optional<base::Time>& due);
  // Removes the assignments of the group's active members to the document and stops the live
  // assignment; acknowledgments and openings stay. Returns how many assignments went.
  std::int64_t unassignDocument(const std::string& documentID, const std::string& groupID);
  std::int64_t unassignDocument(const std::string& documentID, const std::vector<std::string>& groupIDs);
  // The ids of the group's members, archived ones too.
  std::unordered_set<std::string> memberIDs(const std::string& groupID);
  // The groups the document is live-assigned to, in name order.
  std::vector<db::Group> liveGroups(const std::string& documentID);
  // Ends a live assignment; what it assigned stays. False when there was none.
  bool stopLive(const std::string& documentID, const std::string& groupID);

  // Assignments owing a join notice whose document and recipient are active and which are not
  // acknowledged.
  std::vector<JoinNotice> joinNoticesDue();
  // Within the caller's transaction: the join notice of the assignment is no longer owed.
  static void clearJoinNotice(db::Connection& c, const std::string& documentID,
                              const std::string& userID);

 private:
  db::Database& db_;
};

}  // namespace veridy::store
