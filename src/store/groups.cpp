/*
 * Manages user groups, their memberships and the assignment of documents to whole groups. Names
 * are compared by a trimmed, case-folded key, which is stored beside the displayed name and serves
 * lookups, sorting and search. Assigning a document to a group copies it to the members as
 * ordinary assignments; a live assignment also stores a document-group link, which is consulted
 * when a user joins later. Such a join may mark the new assignment as owing a notice, which is
 * listed by one method and cleared by another. Methods that take a connection work inside the
 * caller's transaction, and the others lease a connection or open a transaction themselves.
 */
#include "store/groups.h"

#include <algorithm>
#include <set>
#include <unordered_set>

#include "base/quote.h"
#include "base/strings.h"
#include "store/rows.h"

namespace veridy::store {

namespace {

// groupFromRow reads these by position, and a member count, where selected, follows as column 4.
// The table must be aliased g.
#define VERIDY_GROUP_COLUMNS "g.id, g.created_at, g.updated_at, g.name"

// Fills columns 0 to 3 only. Members is set by the callers whose statement also selects the count,
// because the other statements have no column 4.
db::Group groupFromRow(const db::Row& r) {
  db::Group g;
  g.ID = r.text(0);
  g.CreatedAt = r.time(1);
  g.UpdatedAt = r.time(2);
  g.Name = r.text(3);
  return g;
}

// Groups with their active members' count: all members less the archived ones. Archived users
// are few, so they are reached through their index; looking up every member's user instead
// cost a large group's size in lookups on every page that lists the groups.
#define VERIDY_GROUPS_WITH_MEMBERS                                                             \
  "SELECT " VERIDY_GROUP_COLUMNS ", coalesce(m.n, 0) - coalesce(x.n, 0) FROM groups g "        \
  "LEFT JOIN (SELECT group_id, count(*) AS n FROM user_groups GROUP BY group_id) m "           \
  "ON m.group_id = g.id "                                                                      \
  "LEFT JOIN (SELECT ug.group_id, count(*) AS n FROM users u INDEXED BY idx_users_deleted_at " \
  "JOIN user_groups ug ON ug.user_id = u.id WHERE u.deleted_at IS NOT NULL "                   \
  "GROUP BY ug.group_id) x ON x.group_id = g.id "
// Sorting by key ignores case, and the id settles ties so that the order is stable.
constexpr std::string_view kList = VERIDY_GROUPS_WITH_MEMBERS "ORDER BY g.name_key, g.id";
// Leaves out the member counts, and with them both grouped joins, for callers that need only the
// groups.
constexpr std::string_view kListNames =
    "SELECT " VERIDY_GROUP_COLUMNS " FROM groups g ORDER BY g.name_key, g.id";
constexpr std::string_view kFind = "SELECT " VERIDY_GROUP_COLUMNS " FROM groups g WHERE g.id = ?";
constexpr std::string_view kFindByKey =
    "SELECT " VERIDY_GROUP_COLUMNS " FROM groups g WHERE g.name_key = ?";
constexpr std::string_view kInsert =
    "INSERT INTO groups (id, created_at, updated_at, name, name_key) VALUES (?, ?, ?, ?, ?)";
// Name and key change together; a stale key would leave the group findable under its old name and
// sorted by it.
constexpr std::string_view kRename =
    "UPDATE groups SET name = ?, name_key = ?, updated_at = ? WHERE id = ?";
constexpr std::string_view kDelete = "DELETE FROM groups WHERE id = ?";
constexpr std::string_view kNamesOfUser =
    "SELECT g.name FROM user_groups ug JOIN groups g ON g.id = ug.group_id "
    "WHERE ug.user_id = ? ORDER BY g.name_key";
constexpr std::string_view kGroupIDsOfUser = "SELECT group_id FROM user_groups WHERE user_id = ?";
constexpr std::string_view kJoin =
    "INSERT INTO user_groups (id, created_at, updated_at, user_id, group_id) VALUES (?, ?, ?, ?, ?)";
constexpr std::string_view kLeave = "DELETE FROM user_groups WHERE user_id = ? AND group_id = ?";
constexpr std::string_view kMemberIDs = "SELECT user_id FROM user_groups WHERE group_id = ?";

// The id in the ordering matters here: without a total order, rows could repeat or go missing
// between pages.
constexpr std::string_view kPage = VERIDY_GROUPS_WITH_MEMBERS
    "WHERE g.name_key LIKE ?1 ESCAPE '\\' ORDER BY g.name_key, g.id LIMIT ?2 OFFSET ?3";
#undef VERIDY_GROUPS_WITH_MEMBERS
// Must keep the same condition as kPage, or the total would not match the pages.
constexpr std::string_view kCount = "SELECT count(*) FROM groups WHERE name_key LIKE ? ESCAPE '\\'";

// A version-4 UUID made in SQL (a function the database layer defines on both engines), so
// that rows inserted by INSERT ... SELECT get ids of the same form as those made in C++
// (base::NewUUID).
#define VERIDY_SQL_NEW_UUID "uuid_v4()"

// ?1 document, ?2 group, ?3 now, ?4 the own due date or null. The members come from the
// group's index, the check for an existing assignment from the assignments' (document, user)
// index: no pass over all users.
constexpr std::string_view kAssignGroup =
    "INSERT INTO assignments (id, created_at, updated_at, document_id, user_id, due_at) "
    "SELECT " VERIDY_SQL_NEW_UUID ", ?3, ?3, ?1, ug.user_id, ?4 FROM user_groups ug "
    "JOIN users u ON u.id = ug.user_id AND u.deleted_at IS NULL "
    "WHERE ug.group_id = ?2 AND NOT EXISTS "
    "(SELECT 1 FROM assignments a WHERE a.document_id = ?1 AND a.user_id = ug.user_id)";
// Goes by current membership, not by how an assignment came about: a member assigned individually
// or through another group loses the assignment too. Archived members keep theirs.
constexpr std::string_view kUnassignGroup =
    "DELETE FROM assignments WHERE document_id = ?1 AND user_id IN "
    "(SELECT ug.user_id FROM user_groups ug JOIN users u ON u.id = ug.user_id "
    " AND u.deleted_at IS NULL WHERE ug.group_id = ?2)";
// Linking a pair again changes nothing, so the first link keeps its id and times.
constexpr std::string_view kLink =
    "INSERT INTO document_groups (id, created_at, updated_at, document_id, group_id) "
    "VALUES (?, ?, ?, ?, ?) ON CONFLICT (document_id, group_id) DO NOTHING";
constexpr std::string_view kUnlink = "DELETE FROM document_groups WHERE document_id = ? AND group_id = ?";
constexpr std::string_view kLiveGroups =
    "SELECT " VERIDY_GROUP_COLUMNS " FROM document_groups dg JOIN groups g ON g.id = dg.group_id "
    "WHERE dg.document_id = ? ORDER BY g.name_key, g.id";

// ?1 user, ?2 group just joined, ?3 now. The join notice is owed where reminders are on.
constexpr std::string_view kAssignLive =
    "INSERT INTO assignments (id, created_at, updated_at, document_id, user_id, join_notice_at) "
    "SELECT " VERIDY_SQL_NEW_UUID ", ?3, ?3, d.id, ?1, "
    "CASE WHEN coalesce(d.reminder_every_days, 0) > 0 THEN ?3 END "
    "FROM document_groups dg JOIN documents d ON d.id = dg.document_id AND d.deleted_at IS NULL "
    "WHERE dg.group_id = ?2 "
    "AND EXISTS (SELECT 1 FROM users u WHERE u.id = ?1 AND u.deleted_at IS NULL) "
    "AND NOT EXISTS (SELECT 1 FROM assignments a WHERE a.document_id = d.id AND a.user_id = ?1)";

// The assignment's own due date wins over the document's; with neither, the result is null.
// Archived users, archived documents and pairs already acknowledged are left out, but their marks
// stay set. The oldest mark comes first.
constexpr std::string_view kJoinNotices =
    "SELECT a.document_id, a.user_id, coalesce(a.due_at, d.due_at) "
    "FROM assignments a INDEXED BY idx_assignments_join_notice "
    "JOIN documents d ON d.id = a.document_id AND d.deleted_at IS NULL "
    "JOIN users u ON u.id = a.user_id AND u.deleted_at IS NULL "
    "WHERE a.join_notice_at IS NOT NULL AND NOT EXISTS "
    "(SELECT 1 FROM acknowledgments ack WHERE ack.document_id = a.document_id "
    " AND ack.user_id = a.user_id) ORDER BY a.join_notice_at";
constexpr std::string_view kClearJoinNotice =
    "UPDATE assignments SET join_notice_at = NULL WHERE document_id = ? AND user_id = ?";

// The pattern that finds `search` anywhere in a name key, its own wildcards taken literally.
std::string keyContainsPattern(std::string_view search) {
  // A search for "50%_a" becomes "%50\%\_a%", so the percent sign and underscore match only
  // themselves. An empty search gives "%%", which matches every key. Going through nameKey makes
  // the search ignore case and outer spaces, just as the stored keys do.
  std::string pattern = "%";
  for (const char c : Groups::nameKey(search)) {
    if (c == '%' || c == '_' || c == '\\') pattern += '\\';
    pattern += c;
  }
  return pattern + "%";
}

// Names of a batch of users' groups. Unused places are bound to null, so one statement text
// serves every batch.
constexpr std::size_t kBatch = 100;
// One placeholder is written out and the loop adds 99, which makes kBatch places in total. Sorting
// by key within a user gives each list of names its order.
std::string namesOfUsersSQL() {
  std::string sql =
      "SELECT ug.user_id, g.name FROM user_groups ug JOIN groups g ON g.id = ug.group_id "
      "WHERE ug.user_id IN (?";
  for (std::size_t i = 1; i < kBatch; ++i) sql += ", ?";
  return sql + ") ORDER BY ug.user_id, g.name_key";
}

}  // namespace

// Returns the first problem as a text for the user, or nullopt when the name is acceptable. It
// walks decoded characters rather than bytes, so the length limit treats an accented letter as one
// character even though it takes two bytes in UTF-8.
std::optional<std::string> Groups::nameProblem(std::string_view name) {
  if (name.empty()) return "A group name cannot be empty";
  std::size_t characters = 0;
  for (std::size_t pos = 0; pos < name.size();) {
    const base::DecodedRune r = base::DecodeRune(name, pos);
    if (!r.valid) return "A group name must be valid UTF-8 text";
    // Covers the control characters below the space, DEL, and the range 0x80 to 0x9F.
    if (r.rune < 0x20 || (r.rune >= 0x7F && r.rune < 0xA0)) {
      return "A group name cannot contain control characters";
    }
    // A comma separates names in parseList, so a name containing one would come back as two
    // groups.
    if (r.rune == U',') return "A group name cannot contain a comma";
    pos += r.size;
    ++characters;
  }
  if (characters > kMaxNameLength) {
    return "A group name can have at most " + std::to_string(kMaxNameLength) + " characters";
  }
  return std::nullopt;
}

// "  Sales " and "sales" share one key and therefore name the same group. Stored keys come from
// this function, so changing the folding would leave existing rows out of reach until their keys
// are rebuilt.
std::string Groups::nameKey(std::string_view name) {
  return base::FoldCase(base::TrimSpace(name));
}

// "Sales, sales,, HR" gives "Sales" and "HR": blank parts are skipped, and of several spellings
// with the same key the first is kept. The names are not validated here; checkList does that.
std::vector<std::string> Groups::parseList(std::string_view list) {
  std::vector<std::string> names;
  std::unordered_set<std::string> keys;
  for (const std::string& part : base::Split(list, ',')) {
    const std::string_view name = base::TrimSpace(part);
    if (name.empty()) continue;
    if (keys.insert(nameKey(name)).second) names.emplace_back(name);
  }
  return names;
}

// The reverse of parseList: names that pass nameProblem contain no comma, so the joined text
// splits back into the same names.
std::string Groups::formatList(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

std::vector<db::Group> Groups::list() {
  return withContext("load groups", [&] {
    std::vector<db::Group> out;
    db_.acquire()->each(kList, [&](const db::Row& r) {
      out.push_back(groupFromRow(r));
      // The member count follows the four group columns and leaves out archived users.
      out.back().Members = r.int64(4);
    });
    return out;
  });
}

std::vector<db::Group> Groups::listNames() {
  return withContext("load groups", [&] {
    std::vector<db::Group> out;
    db_.acquire()->each(kListNames, [&](const db::Row& r) { out.push_back(groupFromRow(r)); });
    return out;
  });
}

std::optional<db::Group> Groups::find(const std::string& id) {
  return withContext("load group", [&] { return db_.acquire()->find(kFind, groupFromRow, id); });
}

// Compares keys, so case and outer spaces in the given name do not matter.
std::optional<db::Group> Groups::findByName(std::string_view name) {
  return withContext("load group", [&] {
    return db_.acquire()->find(kFindByKey, groupFromRow, nameKey(name));
  });
}

// Fails with GroupNameTaken where ensure would quietly return the existing group. The check and
// the insert share one transaction, so they belong to the same unit of work.
db::Group Groups::create(std::string_view name) {
  const std::string trimmed(base::TrimSpace(name));
  const std::string key = nameKey(trimmed);
  try {
    return db_.transaction([&](db::Connection& c) {
      if (c.find(kFindByKey, groupFromRow, key)) throw GroupNameTaken();
      return ensure(c, trimmed);
    });
  } catch (const GroupNameTaken&) {
    // Passed on unwrapped, so that callers can still catch it by type; other failures get the
    // context text below.
    throw;
  } catch (const std::exception&) {
    base::RethrowWrapped("create group");
  }
}

// Returns false when no group has this id. A name held by another group throws GroupNameTaken, and
// nothing is changed.
bool Groups::rename(const std::string& id, std::string_view name) {
  const std::string trimmed(base::TrimSpace(name));
  const std::string key = nameKey(trimmed);
  try {
    return db_.transaction([&](db::Connection& c) {
      const auto other = c.find(kFindByKey, groupFromRow, key);
      // The group may match itself, which allows a change of spelling only, such as "sales" to
      // "Sales", where the key stays the same.
      if (other && other->ID != id) throw GroupNameTaken();
      return c.exec(kRename, trimmed, key, base::Now(), id) > 0;
    });
  } catch (const GroupNameTaken&) {
    throw;
  } catch (const std::exception&) {
    base::RethrowWrapped("rename group");
  }
}

// False means that there was no such group.
bool Groups::remove(const std::string& id) {
  return withContext("delete group", [&] {
    return db_.transaction([&](db::Connection& c) { return c.exec(kDelete, id) > 0; });
  });
}

// Looks users up in batches of kBatch, so 250 ids take three queries, the last with 50 ids and 50
// nulls. Users without a group have no entry in the result, so callers must not expect every id as
// a key.
std::unordered_map<std::string, std::vector<std::string>> Groups::namesOfUsers(
    const std::vector<std::string>& userIDs) {
  return withContext("load groups of users", [&] {
    // Built once and kept, since the text does not depend on the ids.
    static const std::string sql = namesOfUsersSQL();
    std::unordered_map<std::string, std::vector<std::string>> names;
    auto lease = db_.acquire();
    for (std::size_t start = 0; start < userIDs.size(); start += kBatch) {
      auto q = lease->query(sql);
      for (std::size_t i = 0; i < kBatch; ++i) {
        const int place = static_cast<int>(i) + 1;
        if (start + i < userIDs.size()) {
          q->bind(place, userIDs[start + i]);
        } else {
          // A null in an IN list equals nothing, so the unused places add no rows.
          q->bind(place, db::kNull);
        }
      }
      while (q->step()) names[q->row().text(0)].push_back(q->row().text(1));
    }
    return names;
  });
}

std::vector<std::string> Groups::namesOf(const std::string& userID) {
  return withContext("load groups of user", [&] {
    std::vector<std::string> names;
    db_.acquire()->each(kNamesOfUser, [&](const db::Row& r) { names.push_back(r.text(0)); },
                        userID);
    return names;
  });
}

// Finds the group by key or creates it, on the caller's connection, so a new group disappears
// again if the caller's transaction rolls back. An existing group is returned with its stored
// spelling, not the one given. The name is not validated here.
db::Group Groups::ensure(db::Connection& c, std::string_view name) {
  const std::string trimmed(base::TrimSpace(name));
  const std::string key = nameKey(trimmed);
  if (auto found = c.find(kFindByKey, groupFromRow, key)) return *found;
  db::Group g;
  g.Name = trimmed;
  // Has to come before the insert, which binds the id and times set here.
  db::BeforeCreate(g, base::Now());
  c.exec(kInsert, g.ID, g.CreatedAt, g.UpdatedAt, g.Name, key);
  return g;
}

// Makes the user's memberships match the names and returns the ids of the groups newly joined.
// With A and B held and B and C wanted, A is left, C is joined and B's row stays untouched. An
// empty list leaves every group. Several statements depend on each other here, so the caller
// should already be in a transaction.
std::vector<std::string> Groups::setUserGroups(db::Connection& c, const std::string& userID,
                                               const std::vector<std::string>& names) {
  std::set<std::string> want;
  // Creates groups that do not exist yet. Collecting ids rather than names merges different
  // spellings of the same group.
  for (const std::string& name : names) want.insert(ensure(c, name).ID);
  std::set<std::string> have;
  c.each(kGroupIDsOfUser, [&](const db::Row& r) { have.insert(r.text(0)); }, userID);
  for (const std::string& id : have) {
    // Only the membership goes; assignments the user received through the group remain.
    if (!want.contains(id)) c.exec(kLeave, userID, id);
  }
  std::vector<std::string> joined;
  const base::Time now = base::Now();
  for (const std::string& id : want) {
    if (have.contains(id)) continue;
    // Serves only to produce the id and times of the membership row.
    db::BaseModel membership;
    db::BeforeCreate(membership, now);
    c.exec(kJoin, membership.ID, membership.CreatedAt, membership.UpdatedAt, userID, id);
    joined.push_back(id);
  }
  // Gives the user the live documents of each group joined. A document linked to two of them is
  // assigned once, because the statement skips existing assignments. Groups the user already
  // belonged to are not revisited.
  for (const std::string& id : joined) c.exec(kAssignLive, userID, id, now);
  return joined;
}

// Returns how many users were newly added. Users who were members already are skipped and do not
// receive the live documents again.
std::int64_t Groups::addMembers(const std::string& groupID, const std::vector<std::string>& userIDs) {
  try {
    return db_.transaction([&](db::Connection& c) {
      // Checked inside the transaction, so a group deleted in the meantime is reported as
      // GroupGone rather than as a failed insert.
      if (c.scalar("SELECT count(*) FROM groups WHERE id = ?", groupID) == 0) throw GroupGone();
      const base::Time now = base::Now();
      std::unordered_set<std::string> have;
      c.each(kMemberIDs, [&](const db::Row& r) { have.insert(r.text(0)); }, groupID);
      std::int64_t added = 0;
      for (const std::string& userID : userIDs) {
        // The set starts with the current members and grows with each addition, so it catches
        // existing members as well as ids repeated in the input. With u1 a member and u1, u2, u2
        // given, only u2 is added and the result is 1.
        if (!have.insert(userID).second) continue;
        db::BaseModel membership;
        db::BeforeCreate(membership, now);
        c.exec(kJoin, membership.ID, membership.CreatedAt, membership.UpdatedAt, userID, groupID);
        // As when joining from the user form: the group's live documents follow.
        c.exec(kAssignLive, userID, groupID, now);
        ++added;
      }
      return added;
    });
  } catch (const GroupGone&) {
    throw;
  } catch (const std::exception&) {
    base::RethrowWrapped("add group members");
  }
}

// Counts the memberships actually deleted; an id that is not a member adds 0. Assignments are left
// as they are.
std::int64_t Groups::removeMembers(const std::string& groupID, const std::vector<std::string>& userIDs) {
  return withContext("remove group members", [&] {
    return db_.transaction([&](db::Connection& c) {
      std::int64_t removed = 0;
      for (const std::string& userID : userIDs) removed += c.exec(kLeave, userID, groupID);
      return removed;
    });
  });
}

// For callers without a transaction of their own; it wraps the overload above in one.
std::vector<std::string> Groups::setUserGroups(const std::string& userID,
                                               const std::vector<std::string>& names) {
  return withContext("save groups of user", [&] {
    return db_.transaction([&](db::Connection& c) { return setUserGroups(c, userID, names); });
  });
}

// Stops at the first name with a problem, while Names still holds the full parsed list. Splitting
// has already removed commas and blank parts, so what can fail here is the encoding, control
// characters or the length.
Groups::CheckedList Groups::checkList(std::string_view list) {
  CheckedList out;
  out.Names = parseList(list);
  for (const std::string& name : out.Names) {
    if (auto problem = nameProblem(name)) {
      out.Problem = std::move(problem);
      break;
    }
  }
  return out;
}

// Total counts all groups that match the search, not just those on this page, so a caller can work
// out the number of pages. An offset past the end gives an empty page with the total still set.
Groups::Page Groups::listPage(std::string_view search, std::int64_t offset, std::int64_t limit) {
  return withContext("load groups", [&] {
    Page page;
    const std::string pattern = keyContainsPattern(search);
    auto lease = db_.acquire();
    page.Total = lease->scalar(kCount, pattern);
    // The statement takes the limit as ?2 and the offset as ?3, the reverse of this method's
    // parameter order.
    lease->each(kPage, [&](const db::Row& r) {
      page.Groups.push_back(groupFromRow(r));
      page.Groups.back().Members = r.int64(4);
    }, pattern, limit, offset);
    return page;
  });
}

// Without an own due date the assignments store null, and joinNoticesDue then falls back to the
// document's date.
std::int64_t Groups::assignDocument(const std::string& documentID, const std::string& groupID,
                                    bool live) {
  return assignDocument(documentID, std::vector<std::string>{groupID}, live, std::nullopt);
}

// Assigns the active members of all the groups in one transaction and returns the number of new
// assignments. A member who already has the document keeps the existing assignment, including its
// due date.
std::int64_t Groups::assignDocument(const std::string& documentID, const std::vector<std::string>& groupIDs,
                                    bool live, const std::optional<base::Time>& due) {
  return withContext("assign group", [&] {
    return db_.transaction([&](db::Connection& c) {
      const base::Time now = base::Now();
      std::int64_t assigned = 0;
      // A member of several of the groups is assigned by the first: the statement skips
      // whoever is assigned already.
      for (const std::string& groupID : groupIDs) {
        // With u1 and u2 in the first group and u2 and u3 in the second, the two passes add 2 and
        // 1, and the total is 3.
        assigned += c.exec(kAssignGroup, documentID, groupID, now, due);
        // The link is stored even when nobody new was assigned, since it is meant for users who
        // join later. Passing false does not remove an existing link; stopLive does that.
        if (live) {
          db::BaseModel link;
          db::BeforeCreate(link, now);
          c.exec(kLink, link.ID, link.CreatedAt, link.UpdatedAt, documentID, groupID);
        }
      }
      return assigned;
    });
  });
}

std::int64_t Groups::unassignDocument(const std::string& documentID, const std::string& groupID) {
  return unassignDocument(documentID, std::vector<std::string>{groupID});
}

// Also ends live assignment for these groups. The result counts deleted assignments, not links,
// and a member of several of the groups is counted once because the first pass has already removed
// the row.
std::int64_t Groups::unassignDocument(const std::string& documentID, const std::vector<std::string>& groupIDs) {
  return withContext("unassign group", [&] {
    return db_.transaction([&](db::Connection& c) {
      std::int64_t removed = 0;
      for (const std::string& groupID : groupIDs) {
        // Without this, users joining the group later would still be given the document.
        c.exec(kUnlink, documentID, groupID);
        removed += c.exec(kUnassignGroup, documentID, groupID);
      }
      return removed;
    });
  });
}

// Includes archived members, so the size can exceed the count shown by list.
std::unordered_set<std::string> Groups::memberIDs(const std::string& groupID) {
  return withContext("load group members", [&] {
    std::unordered_set<std::string> out;
    db_.acquire()->each(kMemberIDs, [&](const db::Row& r) { out.insert(r.text(0)); }, groupID);
    return out;
  });
}

std::vector<db::Group> Groups::liveGroups(const std::string& documentID) {
  return withContext("load live groups", [&] {
    std::vector<db::Group> out;
    db_.acquire()->each(kLiveGroups, [&](const db::Row& r) { out.push_back(groupFromRow(r)); },
                        documentID);
    return out;
  });
}

// Removes only the link: present members keep their assignments, and users who join later no
// longer receive the document. False means that the group was not linked.
bool Groups::stopLive(const std::string& documentID, const std::string& groupID) {
  return withContext("stop live assignment", [&] {
    return db_.acquire()->exec(kUnlink, documentID, groupID) > 0;
  });
}

// Collects the owed pairs first and loads the full rows afterwards, so the lookups run once the
// listing has finished. Nothing is cleared here: a notice is returned again on the next call until
// clearJoinNotice is called for its pair or the pair drops out of the listing.
std::vector<JoinNotice> Groups::joinNoticesDue() {
  return withContext("load join notices", [&] {
    struct Owed {
      std::string documentID;
      std::string userID;
      std::optional<base::Time> dueAt;
    };
    std::vector<Owed> owed;
    auto lease = db_.acquire();
    lease->each(kJoinNotices, [&](const db::Row& r) {
      // The third column is already the effective due date, the assignment's own or else the
      // document's.
      owed.push_back({r.text(0), r.text(1), r.optTime(2)});
    });
    std::vector<JoinNotice> out;
    out.reserve(owed.size());
    for (const auto& [documentID, userID, dueAt] : owed) {
      auto document = lease->find("SELECT " VERIDY_DOCUMENT_COLUMNS " FROM documents WHERE id = ?",
                                  documentFromRow, documentID);
      auto user = lease->find("SELECT " VERIDY_USER_COLUMNS " FROM users WHERE id = ?",
                              userFromRow, userID);
      // The lookups are separate statements, so a row deleted since the listing is skipped instead
      // of failing the whole call.
      if (document && user) out.push_back({std::move(*document), std::move(*user), dueAt});
    }
    return out;
  });
}

// Runs on the caller's connection, so the mark can be cleared in the same transaction as the
// caller's other writes. Clearing a mark that is not set does no harm.
void Groups::clearJoinNotice(db::Connection& c, const std::string& documentID,
                             const std::string& userID) {
  c.exec(kClearJoinNotice, documentID, userID);
}

}  // namespace veridy::store
