#include "store/users.h"

#include "store/rows.h"

namespace veridy::store {

namespace {

constexpr std::string_view kFindActive =
    "SELECT " VERIDY_USER_COLUMNS " FROM users WHERE id = ? AND deleted_at IS NULL ORDER BY id LIMIT 1";
constexpr std::string_view kFindArchived =
    "SELECT " VERIDY_USER_COLUMNS
    " FROM users WHERE id = ? AND deleted_at IS NOT NULL ORDER BY id LIMIT 1";
constexpr std::string_view kListActive =
    "SELECT " VERIDY_USER_COLUMNS " FROM users WHERE deleted_at IS NULL ORDER BY name asc";
constexpr std::string_view kActiveIDs = "SELECT id FROM users WHERE deleted_at IS NULL";
constexpr std::string_view kListArchived =
    "SELECT " VERIDY_USER_COLUMNS " FROM users WHERE deleted_at IS NOT NULL ORDER BY deleted_at DESC";
constexpr std::string_view kCountActive = "SELECT count(*) FROM users WHERE deleted_at IS NULL";

constexpr std::string_view kPendingPerUser =
    "SELECT a.user_id, "
    "SUM(CASE WHEN ack.id IS NULL THEN 1 ELSE 0 END) AS pending "
    "FROM assignments a "
    "JOIN documents d ON d.id = a.document_id AND d.deleted_at IS NULL "
    "LEFT JOIN acknowledgments ack "
    "ON ack.user_id = a.user_id AND ack.document_id = a.document_id "
    "GROUP BY a.user_id";

constexpr std::string_view kInsert =
    "INSERT INTO users (id, created_at, updated_at, name, email, slack_handle, "
    "rocket_chat_username) VALUES (?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kUpdate =
    "UPDATE users SET name = ?, email = ?, slack_handle = ?, rocket_chat_username = ?, "
    "updated_at = ? WHERE id = ? AND deleted_at IS NULL";
constexpr std::string_view kArchive =
    "UPDATE users SET deleted_at = ? WHERE id = ? AND deleted_at IS NULL";
constexpr std::string_view kRestore =
    "UPDATE users SET deleted_at = NULL, updated_at = ? WHERE id = ? AND deleted_at IS NOT NULL";

constexpr std::string_view kPurgeAssignments = "DELETE FROM assignments WHERE user_id = ?";
constexpr std::string_view kPurgeAccessLogs = "DELETE FROM access_logs WHERE user_id = ?";
constexpr std::string_view kPurgeAcknowledgments = "DELETE FROM acknowledgments WHERE user_id = ?";
constexpr std::string_view kPurgeNotificationLogs = "DELETE FROM notification_logs WHERE user_id = ?";
constexpr std::string_view kPurgeUser = "DELETE FROM users WHERE id = ? AND deleted_at IS NOT NULL";

std::vector<db::User> loadUsers(db::Database& database, std::string_view sql) {
  std::vector<db::User> out;
  database.acquire()->each(sql, [&](const db::Row& r) { out.push_back(userFromRow(r)); });
  return out;
}

}  // namespace

std::optional<db::User> Users::findActive(const std::string& id) {
  return withContext("load user", [&] { return db_.acquire()->find(kFindActive, userFromRow, id); });
}

std::optional<db::User> Users::findArchived(const std::string& id) {
  return withContext("load user", [&] { return db_.acquire()->find(kFindArchived, userFromRow, id); });
}

std::vector<db::User> Users::listActive() {
  return withContext("load users", [&] { return loadUsers(db_, kListActive); });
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

std::unordered_map<std::string, std::int64_t> Users::pendingCounts() {
  return withContext("load pending acknowledgments", [&] {
    std::unordered_map<std::string, std::int64_t> pending;
    db_.acquire()->each(kPendingPerUser, [&](const db::Row& r) { pending[r.text(0)] = r.int64(1); });
    return pending;
  });
}

db::User Users::create(const UserFields& fields) {
  return withContext("create user", [&] {
    db::User user;
    user.Name = fields.Name;
    user.Email = fields.Email;
    user.SlackHandle = fields.SlackHandle;
    user.RocketChatUsername = fields.RocketChatUsername;
    db::BeforeCreate(user, base::Now());
    db_.acquire()->exec(kInsert, user.ID, user.CreatedAt, user.UpdatedAt, user.Name, user.Email,
                        user.SlackHandle, user.RocketChatUsername);
    return user;
  });
}

bool Users::update(const std::string& id, const UserFields& fields) {
  return withContext("update user", [&] {
    return db_.acquire()->exec(kUpdate, fields.Name, fields.Email, fields.SlackHandle,
                               fields.RocketChatUsername, base::Now(), id) > 0;
  });
}

bool Users::archive(const std::string& id) {
  return withContext("archive user", [&] { return db_.acquire()->exec(kArchive, base::Now(), id) > 0; });
}

bool Users::restore(const std::string& id) {
  return withContext("restore user", [&] { return db_.acquire()->exec(kRestore, base::Now(), id) > 0; });
}

void Users::purge(const std::string& id) {
  try {
    db_.transaction([&](db::Connection& c) {
      c.exec(kPurgeAssignments, id);
      c.exec(kPurgeAccessLogs, id);
      c.exec(kPurgeAcknowledgments, id);
      c.exec(kPurgeNotificationLogs, id);
      if (c.exec(kPurgeUser, id) == 0) throw errNoLongerArchived();
    });
  } catch (const errNoLongerArchived&) {
    throw;
  } catch (const std::exception&) {
    base::RethrowWrapped("purge user");
  }
}

}  // namespace veridy::store
