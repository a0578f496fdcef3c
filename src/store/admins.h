#pragma once
// The admins table: the back office's accounts.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/database.h"
#include "db/models.h"

namespace veridy::store {

class Admins {
 public:
  explicit Admins(db::Database& database) : db_(database) {}

  std::int64_t count();
  std::optional<db::Admin> findByID(const std::string& id);
  // By address, whatever its letter case; `email` is already lower-case and trimmed.
  std::optional<db::Admin> findByEmail(const std::string& email);

  // Creates the first administrator inside one transaction that sees no other; false when an
  // account exists already (a concurrent setup won).
  bool createFirst(db::Admin& admin);

  // Every account, ordered by address.
  std::vector<db::Admin> listByEmail();

  // Adds an account; false when its address is taken already.
  bool create(db::Admin& admin);

  // Deletes the account unless it is the last one: the count and the delete run in one
  // transaction, so two concurrent deletes can never remove the last two. Throws LastAdmin
  // (unwrapped) when fewer than two accounts exist. An unknown id deletes nothing.
  void deleteUnlessLast(const std::string& id);

  // Stores a new password hash; `forceReset` makes the next sign-in ask for a new password.
  void setPassword(const std::string& id, const std::string& hash, bool forceReset);
  // The same, only while the account still has `currentHash`: of two requests that both read
  // the old password, only one replaces it. False when the account is gone or changed meanwhile.
  bool replacePassword(const std::string& id, const std::string& currentHash,
                       const std::string& hash);

 private:
  db::Database& db_;
};

}  // namespace veridy::store
