/*
 * Reads and changes the rows of the admins table. Most methods borrow a connection for a single
 * statement; createFirst and deleteUnlessLast use a transaction, because their write depends on a
 * count that must still hold. Database failures are rethrown with a short context, while expected
 * outcomes come back as false or as LastAdmin.
 */
#include "store/admins.h"

#include "store/errors.h"
#include "store/rows.h"

namespace veridy::store {

namespace {

constexpr std::string_view kCount = "SELECT count(*) FROM admins";
constexpr std::string_view kFindByID =
    "SELECT " VERIDY_ADMIN_COLUMNS " FROM admins WHERE id = ? ORDER BY id LIMIT 1";
// Only the stored side is folded, so a parameter with a capital letter matches no row. If two rows
// differ only in case, the lowest id wins.
constexpr std::string_view kFindByEmail =
    "SELECT " VERIDY_ADMIN_COLUMNS " FROM admins WHERE LOWER(email) = ? ORDER BY id LIMIT 1";
constexpr std::string_view kInsert =
    "INSERT INTO admins (id, created_at, updated_at, email, password_hash, force_password_reset) "
    "VALUES (?, ?, ?, ?, ?, ?)";
constexpr std::string_view kListByEmail =
    "SELECT " VERIDY_ADMIN_COLUMNS " FROM admins ORDER BY email ASC";
constexpr std::string_view kDelete = "DELETE FROM admins WHERE id = ?";
constexpr std::string_view kSetPassword =
    "UPDATE admins SET password_hash = ?, force_password_reset = ?, updated_at = ? WHERE id = ?";
constexpr std::string_view kReplacePassword =
    "UPDATE admins SET password_hash = ?, force_password_reset = 0, updated_at = ? "
    "WHERE id = ? AND password_hash = ?";

}  // namespace

std::int64_t Admins::count() {
  return withContext("count admins", [&] { return db_.acquire()->scalar(kCount); });
}

std::optional<db::Admin> Admins::findByID(const std::string& id) {
  return withContext("load admin", [&] { return db_.acquire()->find(kFindByID, adminFromRow, id); });
}

std::optional<db::Admin> Admins::findByEmail(const std::string& email) {
  return withContext("load admin", [&] { return db_.acquire()->find(kFindByEmail, adminFromRow, email); });
}

bool Admins::createFirst(db::Admin& admin) {
  return withContext("create admin", [&] {
    return db_.transaction([&](db::Connection& c) {
      // Returning before BeforeCreate leaves `admin` as the caller passed it.
      if (c.scalar(kCount) > 0) return false;
      db::BeforeCreate(admin, base::Now());
      c.exec(kInsert, admin.ID, admin.CreatedAt, admin.UpdatedAt, admin.Email, admin.PasswordHash,
             admin.ForcePasswordReset);
      return true;
    });
  });
}

std::vector<db::Admin> Admins::listByEmail() {
  return withContext("load admins", [&] {
    std::vector<db::Admin> out;
    db_.acquire()->each(kListByEmail, [&](const db::Row& r) { out.push_back(adminFromRow(r)); });
    return out;
  });
}

// Lets the insert itself detect a taken address instead of looking first, so two concurrent calls
// cannot both pass a check. After a false, `admin` has already been through BeforeCreate.
bool Admins::create(db::Admin& admin) {
  try {
    db::BeforeCreate(admin, base::Now());
    db_.acquire()->exec(kInsert, admin.ID, admin.CreatedAt, admin.UpdatedAt, admin.Email,
                        admin.PasswordHash, admin.ForcePasswordReset);
    return true;
  } catch (const db::Error& e) {
    if (e.isUniqueViolation()) return false;
    base::RethrowWrapped("create admin");
  } catch (const std::exception&) {
    base::RethrowWrapped("create admin");
  }
}

void Admins::deleteUnlessLast(const std::string& id) {
  try {
    db_.transaction([&](db::Connection& c) {
      // Counts all accounts, whatever `id` is: with two, one delete passes and leaves one; the
      // next call throws, even for an unknown id.
      if (c.scalar(kCount) < 2) throw LastAdmin();
      c.exec(kDelete, id);
    });
  } catch (const LastAdmin&) {
    // Must come before the general handler, which would wrap it and hide the type from callers.
    throw;
  } catch (const std::exception&) {
    base::RethrowWrapped("delete admin");
  }
}

void Admins::setPassword(const std::string& id, const std::string& hash, bool forceReset) {
  withContext("update password",
              [&] { db_.acquire()->exec(kSetPassword, hash, forceReset, base::Now(), id); });
}

bool Admins::replacePassword(const std::string& id, const std::string& currentHash,
                             const std::string& hash) {
  return withContext("update password", [&] {
    // The WHERE clause compares the old hash in the same statement that writes the new one, so a
    // stale hash changes 0 rows and gives false.
    return db_.acquire()->exec(kReplacePassword, hash, base::Now(), id, currentHash) == 1;
  });
}

}  // namespace veridy::store
