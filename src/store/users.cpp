/*
 * Runs the SQL behind looking up, paging, editing, archiving and purging users. The statement
 * texts come first and the methods below bind values to them, turning user rows into objects
 * through userFromRow. State lives in deleted_at: null means active, archiving sets it, restoring
 * clears it, and a purge requires it to be set. The guards sit in the WHERE clauses, so a write
 * learns from the number of changed rows whether the user was in the right state. Overloads taking
 * a connection do the bare write, while the others obtain a lease or open a transaction and call
 * them.
 */
#include "store/users.h"

#include "store/audit_chain.h"
#include "store/groups.h"
#include "store/rows.h"

namespace veridy::store {

namespace {

constexpr std::string_view kFindActive =
    "SELECT " VERIDY_USER_COLUMNS " FROM users WHERE id = ? AND deleted_at IS NULL ORDER BY id LIMIT 1";
constexpr std::string_view kFindArchived =
    "SELECT " VERIDY_USER_COLUMNS
    " FROM users WHERE id = ? AND deleted_at IS NOT NULL ORDER BY id LIMIT 1";
constexpr std::string_view kFindAny = "SELECT " VERIDY_USER_COLUMNS " FROM users WHERE id = ?";
constexpr std::string_view kActiveIDs = "SELECT id FROM users WHERE deleted_at IS NULL";
constexpr std::string_view kListArchived =
    "SELECT " VERIDY_USER_COLUMNS " FROM users WHERE deleted_at IS NOT NULL ORDER BY deleted_at DESC";
constexpr std::string_view kCountActive = "SELECT count(*) FROM users WHERE deleted_at IS NULL";

// A page of the list, in the assign page's order too (Assignments::candidates). The id breaks
// ties so that equal names cannot move between pages. Without statistics the planner would pick the
// deleted_at index and sort every active user for each page; the name index needs no sort.
constexpr std::string_view kPage =
    "SELECT " VERIDY_USER_COLUMNS " FROM users INDEXED BY idx_users_active_name "
    "WHERE deleted_at IS NULL ORDER BY name asc, id LIMIT ? OFFSET ?";
// ?1 is used twice, so one bound pattern covers name and address. A user without an address still
// matches by name, because true OR NULL is true. The filter has to stay the same as in
// kSearchCount, or the total would not fit the pages.
constexpr std::string_view kSearchPage =
    "SELECT " VERIDY_USER_COLUMNS " FROM users INDEXED BY idx_users_active_name "
    "WHERE deleted_at IS NULL AND (name LIKE ?1 ESCAPE '\\' OR email LIKE ?1 ESCAPE '\\') "
    "ORDER BY name asc, id LIMIT ?2 OFFSET ?3";
constexpr std::string_view kSearchCount =
    "SELECT count(*) FROM users WHERE deleted_at IS NULL AND "
    "(name LIKE ?1 ESCAPE '\\' OR email LIKE ?1 ESCAPE '\\')";

// The members of one group, two ways to one order. A small group is read through the group's
// (group, user) index and sorted; a large one is read in name order through the active users'
// name index, each checked against the (group, user) index, which needs no sort and stops at
// the page. Which is cheaper follows from how far into the name order the page lies.
#define VERIDY_MEMBER_COLUMNS                                                              \
  "u.id, u.created_at, u.updated_at, u.name, u.email, u.slack_handle, u.rocket_chat_username, " \
  "u.deleted_at"
// With no search text the first arm is true for every row, which lets the page statements serve
// both cases. It refers to the alias u and to ?2, so a statement using it must define both.
#define VERIDY_MEMBER_SEARCH "(?2 = '' OR u.name LIKE ?2 ESCAPE '\\' OR u.email LIKE ?2 ESCAPE '\\')"
// The placeholders are numbered as in kGroupPageByName (group, pattern, limit, offset), because
// listActivePage picks one of the two texts and binds the same values to either.
constexpr std::string_view kGroupPageByMembers =
    "SELECT " VERIDY_MEMBER_COLUMNS " FROM user_groups ug JOIN users u ON u.id = ug.user_id "
    "WHERE ug.group_id = ?1 AND u.deleted_at IS NULL AND " VERIDY_MEMBER_SEARCH " "
    "ORDER BY u.name asc, u.id LIMIT ?3 OFFSET ?4";
// Walks active users by name and tests membership for each, so the cost grows with the number of
// users passed before the page is full, not with the size of the group.
constexpr std::string_view kGroupPageByName =
    "SELECT " VERIDY_MEMBER_COLUMNS " FROM users u INDEXED BY idx_users_active_name "
    "WHERE u.deleted_at IS NULL AND " VERIDY_MEMBER_SEARCH " AND EXISTS "
    "(SELECT 1 FROM user_groups ug WHERE ug.group_id = ?1 AND ug.user_id = u.id) "
    "ORDER BY u.name asc, u.id LIMIT ?3 OFFSET ?4";
// Without a search, the active members are all members less the archived ones: two index
// ranges, no pass over the members' rows.
constexpr std::string_view kGroupCountAll =
    "SELECT (SELECT count(*) FROM user_groups WHERE group_id = ?1) - "
    "(SELECT count(*) FROM users u WHERE u.deleted_at IS NOT NULL AND EXISTS "
    " (SELECT 1 FROM user_groups ug WHERE ug.group_id = ?1 AND ug.user_id = u.id))";
// Filters exactly as the two page statements do, so the total counts the rows that the pages can
// show.
constexpr std::string_view kGroupCount =
    "SELECT count(*) FROM user_groups ug JOIN users u ON u.id = ug.user_id "
    "WHERE ug.group_id = ?1 AND u.deleted_at IS NULL AND " VERIDY_MEMBER_SEARCH;

// Other active users whose address is the given one apart from ASCII letter case; lower() in
// SQLite folds exactly those letters, and idx_users_active_email_fold holds lower(email).
constexpr std::string_view kCaseVariant =
    "SELECT " VERIDY_USER_COLUMNS
    " FROM users WHERE deleted_at IS NULL AND lower(email) = lower(?1) "
    "AND email <> ?1 AND id <> ?2 ORDER BY name, id LIMIT 1";
constexpr std::size_t kVariantBatch = 100;
// Joins users to itself: u is a user asked about, o another with the same folded address. Only o
// has to be active, so an archived u also gets its twins. Null addresses match nothing. The
// literal opens with one placeholder and the loop adds 99, which makes kVariantBatch in all.
std::string caseVariantsSQL() {
  std::string sql =
      "SELECT u.id, o.name FROM users u JOIN users o ON lower(o.email) = lower(u.email) "
      "AND o.deleted_at IS NULL AND o.email <> u.email AND o.id <> u.id WHERE u.id IN (?";
  for (std::size_t i = 1; i < kVariantBatch; ++i) sql += ", ?";
  return sql + ") ORDER BY o.name, o.id";
}

// Outstanding acknowledgments of a batch of users. Unused places are bound to null, so one
// statement text serves every page.
constexpr std::size_t kPendingBatch = 100;
// Each assignment to an active document adds 1 when the left join finds no acknowledgment and 0
// otherwise: three assignments with one acknowledged give 0 + 1 + 1 = 2. A user who has
// acknowledged everything gets a row with 0; one without assignments to active documents gets no
// row.
std::string pendingForUsersSQL() {
  std::string sql =
      "SELECT a.user_id, "
      "SUM(CASE WHEN ack.id IS NULL THEN 1 ELSE 0 END) AS pending "
      // CROSS JOIN keeps the assignments of the batch's users as the outer loop: the planner
      // otherwise starts from every active document and probes each for every user.
      "FROM assignments a "
      "CROSS JOIN documents d ON d.id = a.document_id AND d.deleted_at IS NULL "
      "LEFT JOIN acknowledgments ack "
      "ON ack.user_id = a.user_id AND ack.document_id = a.document_id "
      "WHERE a.user_id IN (?";
  for (std::size_t i = 1; i < kPendingBatch; ++i) sql += ", ?";
  return sql + ") GROUP BY a.user_id";
}

// The pattern that finds `search` anywhere in a value, its own wildcards taken literally.
std::string containsPattern(std::string_view search) {
  std::string pattern = "%";
  for (const char c : search) {
    // The backslash needs escaping as well, being the escape character itself: a search ending in
    // one would otherwise turn the closing wildcard into a literal. The search 50%_a becomes
    // %50\%\_a%.
    if (c == '%' || c == '_' || c == '\\') pattern += '\\';
    pattern += c;
  }
  return pattern + "%";
}

constexpr std::string_view kInsert =
    "INSERT INTO users (id, created_at, updated_at, name, email, slack_handle, "
    "rocket_chat_username) VALUES (?, ?, ?, ?, ?, ?, ?)";
// An archived or unknown id changes no row, which update reports as false.
constexpr std::string_view kUpdate =
    "UPDATE users SET name = ?, email = ?, slack_handle = ?, rocket_chat_username = ?, "
    "updated_at = ? WHERE id = ? AND deleted_at IS NULL";
// The condition on deleted_at keeps the first archiving time when a user is archived again. Time
// and id are bound in the same order as in kRestore, as setStateOf relies on.
constexpr std::string_view kArchive =
    "UPDATE users SET deleted_at = ? WHERE id = ? AND deleted_at IS NULL";
constexpr std::string_view kRestore =
    "UPDATE users SET deleted_at = NULL, updated_at = ? WHERE id = ? AND deleted_at IS NOT NULL";

constexpr std::string_view kPurgeAssignments = "DELETE FROM assignments WHERE user_id = ?";
constexpr std::string_view kPurgeAccessLogs = "DELETE FROM access_logs WHERE user_id = ?";
constexpr std::string_view kPurgeFileOpenings = "DELETE FROM file_openings WHERE user_id = ?";
constexpr std::string_view kPurgeAcknowledgments = "DELETE FROM acknowledgments WHERE user_id = ?";
constexpr std::string_view kPurgeNotificationLogs = "DELETE FROM notification_logs WHERE user_id = ?";
constexpr std::string_view kPurgeSupersededAccessLogs =
    "DELETE FROM superseded_access_logs WHERE user_id = ?";
constexpr std::string_view kPurgeSupersededAcknowledgments =
    "DELETE FROM superseded_acknowledgments WHERE user_id = ?";
// Deletes only a user who is still archived; purge takes a count of zero as the signal to give up.
constexpr std::string_view kPurgeUser = "DELETE FROM users WHERE id = ? AND deleted_at IS NOT NULL";

// For statements without parameters. The lease is a temporary that lasts until each() has visited
// the last row.
std::vector<db::User> loadUsers(db::Database& database, std::string_view sql) {
  std::vector<db::User> out;
  database.acquire()->each(sql, [&](const db::Row& r) { out.push_back(userFromRow(r)); });
  return out;
}

}  // namespace

// An archived user and an unknown id look alike to the caller: both give an empty result.
std::optional<db::User> Users::findActive(const std::string& id) {
  return withContext("load user", [&] { return db_.acquire()->find(kFindActive, userFromRow, id); });
}

std::optional<db::User> Users::findArchived(const std::string& id) {
  return withContext("load user", [&] { return db_.acquire()->find(kFindArchived, userFromRow, id); });
}

// Ignores the state, so a caller who cares must look at the deletion time of the result.
std::optional<db::User> Users::findAny(const std::string& id) {
  return withContext("load user", [&] { return db_.acquire()->find(kFindAny, userFromRow, id); });
}

std::unordered_set<std::string> Users::activeIDs() {
  return withContext("load users", [&] {
    std::unordered_set<std::string> ids;
    db_.acquire()->each(kActiveIDs, [&](const db::Row& r) { ids.insert(r.text(0)); });
    return ids;
  });
}

std::vector<db::User> Users::listArchived() {
  return withContext("load archived users", [&] { return loadUsers(db_, kListArchived); });
}

std::int64_t Users::countActive() {
  return withContext("count users", [&] { return db_.acquire()->scalar(kCountActive); });
}

// Total counts all matches, not the rows of this page, so an offset past the end gives no users
// but still the full total.
Users::Page Users::listActivePage(std::string_view search, std::int64_t offset, std::int64_t limit) {
  return withContext("load users", [&] {
    Page page;
    auto lease = db_.acquire();
    const auto add = [&](const db::Row& r) { page.Users.push_back(userFromRow(r)); };
    if (search.empty()) {
      page.Total = lease->scalar(kCountActive);
      // The statement takes limit before offset, the reverse of this method's parameters. Both are
      // plain integers, so the compiler would not notice a swap.
      lease->each(kPage, add, limit, offset);
    } else {
      const std::string pattern = containsPattern(search);
      page.Total = lease->scalar(kSearchCount, pattern);
      lease->each(kSearchPage, add, pattern, limit, offset);
    }
    return page;
  });
}

Users::Page Users::listActivePage(std::string_view search, const std::string& groupID,
                                  std::int64_t offset, std::int64_t limit) {
  if (groupID.empty()) return listActivePage(search, offset, limit);
  return withContext("load users", [&] {
    Page page;
    auto lease = db_.acquire();
    // An empty pattern doubles as the mark for no search; containsPattern cannot produce one,
    // since it adds at least the two outer wildcards.
    const std::string pattern = search.empty() ? "" : containsPattern(search);
    page.Total = pattern.empty() ? lease->scalar(kGroupCountAll, groupID)
                                 : lease->scalar(kGroupCount, groupID, pattern);
    // In name order, the page's last member lies about (offset + limit) * active / members
    // users in; sorting costs about the number of members.
    const std::int64_t active = lease->scalar(kCountActive);
    const auto total = static_cast<double>(page.Total);
    // The comparison of the two costs, multiplied through by total, so an empty group needs no
    // division and goes by members. With 10000 active users and a first page of 50, the left side
    // is 500000: a group of 1000 (1000000) is read by name, one of 500 (250000) by members.
    // Doubles keep the products from overflowing an integer.
    const bool byName = static_cast<double>(offset + limit) * static_cast<double>(active) < total * total;
    lease->each(byName ? kGroupPageByName : kGroupPageByMembers,
                [&](const db::Row& r) { page.Users.push_back(userFromRow(r)); }, groupID, pattern,
                limit, offset);
    return page;
  });
}

// Works through the ids in batches on one lease. For 250 ids the batches start at 0, 100 and 200,
// the last one binding 50 ids and 50 nulls. An empty list runs no query and gives an empty map.
std::unordered_map<std::string, std::int64_t> Users::pendingCounts(const std::vector<std::string>& userIDs) {
  return withContext("load pending acknowledgments", [&] {
    // Built on the first call and shared by later ones; initialization of a local static is
    // thread-safe.
    static const std::string sql = pendingForUsersSQL();
    std::unordered_map<std::string, std::int64_t> pending;
    auto lease = db_.acquire();
    for (std::size_t start = 0; start < userIDs.size(); start += kPendingBatch) {
      auto q = lease->query(sql);
      for (std::size_t i = 0; i < kPendingBatch; ++i) {
        const int place = static_cast<int>(i) + 1;
        if (start + i < userIDs.size()) {
          q->bind(place, userIDs[start + i]);
        } else {
          // A null in an IN list equals no id, so the spare places select nothing.
          q->bind(place, db::kNull);
        }
      }
      while (q->step()) pending[q->row().text(0)] = q->row().int64(1);
    }
    return pending;
  });
}

std::string caseVariantRefusal(const db::User& owner) {
  // Enough of a long name to find the person by, cut where a character starts.
  constexpr std::size_t kShownBytes = 100;
  std::string_view name = owner.Name;
  if (name.size() > kShownBytes) {
    // name[size] is the first byte to be dropped. While it is a UTF-8 continuation byte the cut
    // would split a character, so it moves back: a two-byte letter at bytes 99 and 100 moves the
    // cut to 99 and is left out whole. The length check above guarantees that name[100] exists.
    std::size_t size = kShownBytes;
    while (size > 0 && (static_cast<unsigned char>(name[size]) & 0xC0) == 0x80) --size;
    name = name.substr(0, size);
  }
  // An owner found by caseVariantOwner has an address, since a null one cannot match there; the
  // fallback covers a user obtained in some other way.
  return "This address belongs to " + std::string(name) + ", written " + owner.Email.value_or("");
}

// If several users qualify, the first by name is returned, with the id deciding between equal
// names.
std::optional<db::User> Users::caseVariantOwner(const std::string& email,
                                                const std::string& exceptID) {
  return withContext("load users", [&] {
    return db_.acquire()->find(kCaseVariant, userFromRow, email, exceptID);
  });
}

// Batches and pads like pendingCounts. Rows arrive sorted by the other user's name, so appending
// keeps each list in that order. A repeated id is merged within one batch by IN, but its names
// would be appended again from a later batch, so callers should pass each id once.
std::unordered_map<std::string, std::vector<std::string>> Users::caseVariantsOf(
    const std::vector<std::string>& userIDs) {
  return withContext("load users", [&] {
    static const std::string sql = caseVariantsSQL();
    std::unordered_map<std::string, std::vector<std::string>> out;
    auto lease = db_.acquire();
    for (std::size_t start = 0; start < userIDs.size(); start += kVariantBatch) {
      auto q = lease->query(sql);
      for (std::size_t i = 0; i < kVariantBatch; ++i) {
        const int place = static_cast<int>(i) + 1;
        if (start + i < userIDs.size()) {
          q->bind(place, userIDs[start + i]);
        } else {
          q->bind(place, db::kNull);
        }
      }
      while (q->step()) out[q->row().text(0)].push_back(q->row().text(1));
    }
    return out;
  });
}

db::User Users::create(db::Connection& c, const UserFields& fields) {
  db::User user;
  user.Name = fields.Name;
  user.Email = fields.Email;
  user.SlackHandle = fields.SlackHandle;
  user.RocketChatUsername = fields.RocketChatUsername;
  // Has to come before the insert, which binds the id and times set here. The returned user
  // therefore carries the values that were written, without reading the row back.
  db::BeforeCreate(user, base::Now());
  c.exec(kInsert, user.ID, user.CreatedAt, user.UpdatedAt, user.Name, user.Email, user.SlackHandle,
         user.RocketChatUsername);
  return user;
}

bool Users::update(db::Connection& c, const std::string& id, const UserFields& fields) {
  return c.exec(kUpdate, fields.Name, fields.Email, fields.SlackHandle, fields.RocketChatUsername,
                base::Now(), id) > 0;
}

db::User Users::create(const UserFields& fields) {
  // The lease lives until the whole expression is done, so the connection stays held while the
  // static overload uses it.
  return withContext("create user", [&] { return create(*db_.acquire(), fields); });
}

bool Users::update(const std::string& id, const UserFields& fields) {
  return withContext("update user", [&] { return update(*db_.acquire(), id, fields); });
}

db::User Users::create(const UserFields& fields, const std::vector<std::string>& groups) {
  return withContext("create user", [&] {
    return db_.transaction([&](db::Connection& c) {
      db::User user = create(c, fields);
      // The user goes in first, because the memberships need the id that create has just assigned.
      Groups::setUserGroups(c, user.ID, groups);
      return user;
    });
  });
}

bool Users::update(const std::string& id, const UserFields& fields,
                   const std::vector<std::string>& groups) {
  return withContext("update user", [&] {
    return db_.transaction([&](db::Connection& c) {
      // Leaves before the groups are touched, so the memberships of an archived or unknown user
      // stay as they are.
      if (!update(c, id, fields)) return false;
      Groups::setUserGroups(c, id, groups);
      return true;
    });
  });
}

bool Users::archive(const std::string& id) {
  return withContext("archive user", [&] { return db_.acquire()->exec(kArchive, base::Now(), id) > 0; });
}

std::int64_t Users::archiveMany(const std::vector<std::string>& ids) { return setStateOf(kArchive, ids, "archive users"); }

std::int64_t Users::restoreMany(const std::vector<std::string>& ids) { return setStateOf(kRestore, ids, "restore users"); }

// The texts passed in carry their own state check, so each statement counts 1 or 0. Archiving the
// ids a, a, b with b already archived gives 1 + 0 + 0 = 1. An empty list gives 0.
std::int64_t Users::setStateOf(std::string_view sql, const std::vector<std::string>& ids, std::string_view context) {
  return withContext(context, [&] {
    return db_.transaction([&](db::Connection& c) {
      // Read once, so all users changed by one call carry the same time.
      const base::Time now = base::Now();
      std::int64_t n = 0;
      for (const std::string& id : ids) n += c.exec(sql, now, id);
      return n;
    });
  });
}

// Also moves updated_at forward, which archiving does not do.
bool Users::restore(const std::string& id) {
  return withContext("restore user", [&] { return db_.acquire()->exec(kRestore, base::Now(), id) > 0; });
}

void Users::purge(const std::string& id) {
  try {
    db_.transaction([&](db::Connection& c) {
      // Collected before the deletes, while the user's rows are still there to be found;
      // appendPurge needs the list at the end.
      const std::vector<std::int64_t> chained = AuditChain::chainedRowsOf(c, kEntryPurgeUser, id);
      c.exec(kPurgeAssignments, id);
      c.exec(kPurgeAccessLogs, id);
      c.exec(kPurgeAcknowledgments, id);
      c.exec(kPurgeSupersededAccessLogs, id);
      c.exec(kPurgeSupersededAcknowledgments, id);
      c.exec(kPurgeFileOpenings, id);
      c.exec(kPurgeNotificationLogs, id);
      // Throwing out of the callback abandons the transaction, so the history deleted above comes
      // back if the user turns out not to be archived any more.
      if (c.exec(kPurgeUser, id) == 0) throw errNoLongerArchived();
      // Written in the same transaction as the deletes, so the entry and the removal it records
      // take effect together or not at all.
      AuditChain::appendPurge(c, kEntryPurgeUser, id, chained);
    });
  } catch (const errNoLongerArchived&) {
    // Passed on unwrapped, so a caller can tell this case from a failure by its type.
    throw;
  } catch (const std::exception&) {
    base::RethrowWrapped("purge user");
  }
}

}  // namespace veridy::store
