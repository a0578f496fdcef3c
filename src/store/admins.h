#pragma once
// The admins table: the back office's accounts.

#include <cstdint>
#include <optional>
#include <string>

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

  // Stores a new password hash; `forceReset` makes the next sign-in ask for a new password.
  void setPassword(const std::string& id, const std::string& hash, bool forceReset);

 private:
  db::Database& db_;
};

}  // namespace veridy::store
