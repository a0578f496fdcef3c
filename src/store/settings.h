#pragma once
// The settings table: runtime settings as key/value rows laid over the file configuration.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/database.h"

namespace veridy::store {

class Settings {
 public:
  explicit Settings(db::Database& database) : db_(database) {}

  // Every stored (key, value), values as stored (untrimmed).
  std::vector<std::pair<std::string, std::string>> all();
  std::optional<std::string> get(std::string_view key);
  // Inserts or replaces the value.
  void put(std::string_view key, std::string_view value);
  // Replaces the value of an existing row only.
  void replace(std::string_view key, std::string_view value);
  void remove(std::string_view key);

  // Stores every (key, value) in one transaction: all of them or, on a failure, none. Each
  // value is trimmed; a non-empty one is upserted, an empty one deletes its row so that the
  // file configuration's value applies again. A failing pair is reported as
  // "save setting <key>: cause".
  void saveAll(const std::vector<std::pair<std::string, std::string>>& pairs);

 private:
  db::Database& db_;
};

}  // namespace veridy::store
