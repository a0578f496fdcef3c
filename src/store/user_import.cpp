/*
 * Matches import rows to active users, decides what each row would do, and either reports that or
 * writes it. preview and apply share one path: loadSnapshot reads users, memberships and group
 * names into maps, and decide compares a row with them without touching the database. The snapshot
 * is not refreshed between rows, so each row is judged against the state before the first write.
 * eachActive stands apart and streams the active users with their groups.
 */
#include "store/user_import.h"

#include <map>
#include <set>
#include <unordered_map>

#include "base/strings.h"
#include "store/groups.h"
#include "store/rows.h"

namespace veridy::store {

namespace {

constexpr std::string_view kActiveUsers =
    "SELECT " VERIDY_USER_COLUMNS " FROM users WHERE deleted_at IS NULL";
// INDEXED BY makes SQLite refuse the statement when that index is missing or unusable, so renaming
// or dropping the index breaks eachActive.
constexpr std::string_view kActiveUsersInOrder = "SELECT " VERIDY_USER_COLUMNS
                                                 " FROM users INDEXED BY idx_users_active_name "
                                                 "WHERE deleted_at IS NULL ORDER BY name asc, id";
// Sorted by name_key so that the group lists collected from it, per user, come out in key order
// without a sort in memory.
constexpr std::string_view kActiveMemberships =
    "SELECT ug.user_id, g.name, g.name_key FROM user_groups ug "
    "JOIN groups g ON g.id = ug.group_id "
    "JOIN users u ON u.id = ug.user_id AND u.deleted_at IS NULL "
    "ORDER BY g.name_key";
constexpr std::string_view kGroupNames = "SELECT name_key, name FROM groups";
constexpr std::string_view kInsert =
    "INSERT INTO users (id, created_at, updated_at, name, email, slack_handle, "
    "rocket_chat_username) VALUES (?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kUpdate =
    "UPDATE users SET name = ?, email = ?, slack_handle = ?, rocket_chat_username = ?, "
    "updated_at = ? WHERE id = ? AND deleted_at IS NULL";

// GroupKeys serves comparison and membership tests; GroupNames holds the same groups as spelled in
// the database, for display and for keeping them on an update.
struct Current {
  db::User User;
  std::set<std::string> GroupKeys;
  std::vector<std::string> GroupNames{};  // by key
};

// The active users as the rows are matched against them.
struct Snapshot {
  std::unordered_map<std::string, Current> users;                   // by id
  std::unordered_map<std::string, std::vector<std::string>> byKey;  // match key → ids
  std::unordered_map<std::string, std::string> groups;              // name key → name
};

UserFields fieldsOf(const db::User& u) {
  return {u.Name, u.Email, u.SlackHandle, u.RocketChatUsername};
}

Snapshot loadSnapshot(db::Connection& c) {
  Snapshot s;
  c.each(kActiveUsers, [&](const db::Row& r) {
    db::User u = userFromRow(r);
    s.byKey[UserImport::matchKey(fieldsOf(u))].push_back(u.ID);
    // Copied out first because the next statement moves u, which would leave u.ID unusable as the
    // map key.
    std::string id = u.ID;
    s.users.emplace(std::move(id), Current{std::move(u), {}});
  });
  // Has to follow the users query: memberships are attached to entries that must already exist,
  // and one without an entry is skipped.
  c.each(kActiveMemberships, [&](const db::Row& r) {
    const auto it = s.users.find(r.text(0));
    if (it == s.users.end()) return;
    it->second.GroupKeys.insert(r.text(2));
    it->second.GroupNames.push_back(r.text(1));
  });
  c.each(kGroupNames, [&](const db::Row& r) { s.groups.emplace(r.text(0), r.text(1)); });
  return s;
}

// The row's values over the user's: a column the file does not have keeps the stored value.
UserFields merged(const ImportRow& row, const ImportColumns& columns, const db::User& user) {
  UserFields f = row.Fields;
  if (!columns.SlackHandle) f.SlackHandle = user.SlackHandle;
  if (!columns.RocketChatUsername) f.RocketChatUsername = user.RocketChatUsername;
  return f;
}

// As a set of keys, so that order, repeats and spellings with the same key do not count as a
// difference.
std::set<std::string> groupKeys(const std::vector<std::string>& names) {
  std::set<std::string> keys;
  for (const std::string& name : names) keys.insert(Groups::nameKey(name));
  return keys;
}

// The groups the row's person is to be in: the file's list when it has the column, else
// what they have (none for a new user); the mapped group joins either. Each name once.
std::vector<std::string> wantedGroups(const ImportRow& row, const ImportColumns& columns,
                                      const Current* cur) {
  std::vector<std::string> names;
  if (columns.Groups) names = row.Groups;
  else if (cur != nullptr) names = cur->GroupNames;
  // Appended last so that, on a clash, the spelling already in the list wins.
  if (!row.MappedGroup.empty()) names.push_back(row.MappedGroup);
  std::set<std::string> seen;
  // insert reports false for a key seen before, which drops the later entry: "HR", "Ops" plus a
  // mapped "Ops" leaves "HR", "Ops".
  std::erase_if(names, [&](const std::string& n) { return !seen.insert(Groups::nameKey(n)).second; });
  return names;
}

std::string orEmpty(const std::optional<std::string>& v) {
  return v.value_or("");
}

// The row with the user's address as stored when the file writes the same address in other
// letter case (HR systems often capitalise): one person keeps one spelling, and it is no change.
ImportRow storedSpelling(const ImportRow& row, const db::User& user) {
  ImportRow out = row;
  // Only letter case is bridged here. matchKey also strips a display name, so a row in that form
  // can match a user stored with the bare address and still count as an email change.
  if (row.Fields.Email && user.Email && base::AsciiLower(*row.Fields.Email) == base::AsciiLower(*user.Email)) {
    out.Fields.Email = user.Email;
  }
  return out;
}

ImportDecision decide(const ImportRow& row, const ImportColumns& columns, const Snapshot& s) {
  ImportDecision d;
  if (!row.Error.empty()) {
    d.Action = ImportAction::kError;
    d.Error = row.Error;
    return d;
  }
  const auto found = s.byKey.find(UserImport::matchKey(row.Fields));
  // No match returns the defaults, which are kNew and an empty UserID; callers must not look such
  // a decision up in the snapshot.
  if (found == s.byKey.end()) return d;
  if (found->second.size() > 1) {
    d.Action = ImportAction::kError;
    d.Error = std::to_string(found->second.size()) +
              (row.Fields.Email
                   ? " active users have this email address: edit them one by one"
                   : " active users without an email address have this name: edit them one by one");
    return d;
  }
  // at() finds the id because loadSnapshot enters each user in byKey and users together.
  const Current& cur = s.users.at(found->second.front());
  d.UserID = cur.User.ID;
  const UserFields want = merged(storedSpelling(row, cur.User), columns, cur.User);
  if (want.Name != cur.User.Name) d.Changed.push_back({"name", cur.User.Name, want.Name});
  if (want.Email != cur.User.Email)
    d.Changed.push_back({"email", orEmpty(cur.User.Email), orEmpty(want.Email)});
  if (want.SlackHandle != cur.User.SlackHandle)
    d.Changed.push_back({"slack_handle", orEmpty(cur.User.SlackHandle), orEmpty(want.SlackHandle)});
  if (want.RocketChatUsername != cur.User.RocketChatUsername) {
    d.Changed.push_back({"rocketchat_username", orEmpty(cur.User.RocketChatUsername),
                         orEmpty(want.RocketChatUsername)});
  }
  // Groups are compared only if the row says something about them. A user in "HR" with no groups
  // column and a mapped "Ops" wants both, which differs from the stored set and is a change; a
  // mapped "HR" is not.
  if (columns.Groups || !row.MappedGroup.empty()) {
    const std::vector<std::string> groups = wantedGroups(row, columns, &cur);
    if (groupKeys(groups) != cur.GroupKeys)
      d.Changed.push_back({"groups", Groups::formatList(cur.GroupNames), Groups::formatList(groups)});
  }
  d.Action = d.Changed.empty() ? ImportAction::kUnchanged : ImportAction::kUpdate;
  return d;
}

}  // namespace

std::string UserImport::matchKey(const UserFields& fields) {
  // The "#" and "@" prefixes keep names and addresses apart, so a name that looks like an address
  // cannot match one.
  if (!fields.Email) return "#" + base::FoldCase(base::TrimSpace(fields.Name));
  std::string_view address = base::TrimSpace(*fields.Email);
  // Keeps what stands between the last "<" and the closing ">". For "Ann <ab>" the size is 8 and
  // open is 4, so 2 characters are taken from index 5: "ab". Without a "<" the text stays whole.
  if (address.ends_with('>')) {
    const auto open = address.rfind('<');
    if (open != std::string_view::npos)
      address = address.substr(open + 1, address.size() - open - 2);
  }
  return "@" + base::FoldCase(base::TrimSpace(address));
}

ImportPreview UserImport::preview(const std::vector<ImportRow>& rows, const ImportColumns& columns) {
  return withContext("preview import", [&] {
    Snapshot s;
    {
      // The inner block gives the connection back before the planning, which works on the snapshot
      // alone.
      auto lease = db_.acquire();
      s = loadSnapshot(*lease);
    }
    ImportPreview out;
    out.Decisions.reserve(rows.size());
    std::map<std::string, ImportGroupPlan> plans;  // by name key
    for (const ImportRow& row : rows) {
      const ImportDecision& d = out.Decisions.emplace_back(decide(row, columns, s));
      if (d.Action == ImportAction::kError || row.MappedGroup.empty()) continue;
      const std::string key = Groups::nameKey(row.MappedGroup);
      auto [it, added] = plans.try_emplace(key);
      // The first row that names a group settles its plan; later rows with the same key only add
      // to Joining.
      if (added) {
        const auto existing = s.groups.find(key);
        it->second.Exists = existing != s.groups.end();
        it->second.Name = it->second.Exists ? existing->second : row.MappedGroup;
      }
      // kNew is tested first because its UserID is empty and at() would throw. Of three rows
      // mapped to one group, one new, one a member and one not, two are joining.
      if (d.Action == ImportAction::kNew || !s.users.at(d.UserID).GroupKeys.contains(key))
        ++it->second.Joining;
    }
    // The map iterates by name key, which gives the plans their order.
    for (auto& [key, plan] : plans) out.Groups.push_back(std::move(plan));
    return out;
  });
}

ImportCounts UserImport::apply(const std::vector<ImportRow>& rows, const ImportColumns& columns) {
  return withContext("import users", [&] {
    return db_.transaction([&](db::Connection& c) {
      // Read on the transaction's own connection, so that the decisions and the writes based on
      // them belong to one transaction.
      const Snapshot s = loadSnapshot(c);
      const base::Time now = base::Now();
      ImportCounts counts;
      for (const ImportRow& row : rows) {
        const ImportDecision d = decide(row, columns, s);
        switch (d.Action) {
          case ImportAction::kError:
            // A refused row is only counted and the others go on; an exception, by contrast, ends
            // the whole import.
            ++counts.Errors;
            break;
          case ImportAction::kUnchanged:
            ++counts.Unchanged;
            break;
          case ImportAction::kNew: {
            db::User u;
            // Runs before the insert, which takes the id and both timestamps from u.
            db::BeforeCreate(u, now);
            const UserFields& f = row.Fields;
            c.exec(kInsert, u.ID, u.CreatedAt, u.UpdatedAt, f.Name, f.Email, f.SlackHandle,
                   f.RocketChatUsername);
            // A new user has no current groups, hence nullptr. The groups are set after the
            // insert, so the user row is there for them to refer to, and on c, so they share its
            // transaction.
            if (const auto groups = wantedGroups(row, columns, nullptr); !groups.empty())
              Groups::setUserGroups(c, u.ID, groups);
            ++counts.Created;
            break;
          }
          case ImportAction::kUpdate: {
            const Current& cur = s.users.at(d.UserID);
            // The same expression as in decide, so what is written is what Changed was computed
            // from; keep the two in step.
            const UserFields f = merged(storedSpelling(row, cur.User), columns, cur.User);
            c.exec(kUpdate, f.Name, f.Email, f.SlackHandle, f.RocketChatUsername, now, d.UserID);
            if (columns.Groups || !row.MappedGroup.empty()) {
              const std::vector<std::string> groups = wantedGroups(row, columns, &cur);
              // An update may come from the fields alone; memberships are then left as they are.
              if (groupKeys(groups) != cur.GroupKeys) Groups::setUserGroups(c, d.UserID, groups);
            }
            ++counts.Updated;
            break;
          }
        }
      }
      return counts;
    });
  });
}

void UserImport::eachActive(
    const std::function<void(const db::User&, const std::vector<std::string>&)>& fn) {
  withContext("load users", [&] {
    auto lease = db_.acquire();
    std::unordered_map<std::string, std::vector<std::string>> groups;
    lease->each(kActiveMemberships,
                [&](const db::Row& r) { groups[r.text(0)].push_back(r.text(1)); });
    // A shared empty list lets users without groups be passed by reference too, with no copy of
    // the others' lists.
    static const std::vector<std::string> kNone;
    lease->each(kActiveUsersInOrder, [&](const db::Row& r) {
      const db::User u = userFromRow(r);
      const auto it = groups.find(u.ID);
      // Called while the query is still running on the leased connection, so a slow fn holds that
      // connection. The user lives for this one call and the group list until eachActive returns,
      // so fn must copy what it keeps.
      fn(u, it == groups.end() ? kNone : it->second);
    });
  });
}

}  // namespace veridy::store
