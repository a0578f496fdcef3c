/*
 * Reads and writes settings rows, with one statement per call except in saveAll, which runs all of
 * its statements on the connection its transaction hands it. Only saveAll trims values and turns
 * an empty one into a delete; put and replace bind the value exactly as given.
 */
#include "store/settings.h"

#include "base/strings.h"
#include "store/rows.h"

namespace veridy::store {

namespace {

constexpr std::string_view kAll = "SELECT key, value FROM settings";
constexpr std::string_view kGet = "SELECT value FROM settings WHERE key = ? ORDER BY key LIMIT 1";
constexpr std::string_view kUpsert =
    "INSERT INTO settings (key, value, updated_at) VALUES (?, ?, ?) "
    "ON CONFLICT (key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at";
// An absent key matches no row here, so nothing is inserted, unlike with the upsert above.
constexpr std::string_view kReplace = "UPDATE settings SET value = ?, updated_at = ? WHERE key = ?";
constexpr std::string_view kDelete = "DELETE FROM settings WHERE key = ?";

}  // namespace

std::vector<std::pair<std::string, std::string>> Settings::all() {
  return withContext("load settings", [&] {
    std::vector<std::pair<std::string, std::string>> out;
    db_.acquire()->each(kAll, [&](const db::Row& r) { out.emplace_back(r.text(0), r.text(1)); });
    return out;
  });
}

std::optional<std::string> Settings::get(std::string_view key) {
  return withContext("load setting",
                     [&] { return db_.acquire()->find(kGet, [](const db::Row& r) { return r.text(0); }, key); });
}

void Settings::put(std::string_view key, std::string_view value) {
  withContext("save setting", [&] { db_.acquire()->exec(kUpsert, key, value, base::Now()); });
}

void Settings::replace(std::string_view key, std::string_view value) {
  withContext("save setting", [&] { db_.acquire()->exec(kReplace, value, base::Now(), key); });
}

void Settings::remove(std::string_view key) {
  withContext("delete setting", [&] { db_.acquire()->exec(kDelete, key); });
}

void Settings::saveAll(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string failedKey;  // empty when the transaction itself failed (begin, commit)
  try {
    db_.transaction([&](db::Connection& c) {
      // Read once, so that all rows written by one save carry the same updated_at.
      const base::Time now = base::Now();
      // Pairs are applied in order, so for a key listed twice the last one decides: "a" = "1"
      // followed by "a" = " " ends with the row deleted.
      for (const auto& [key, value] : pairs) {
        const std::string_view trimmed = base::TrimSpace(value);
        try {
          if (trimmed.empty()) {
            c.exec(kDelete, key);
          } else {
            c.exec(kUpsert, key, trimmed, now);
          }
        } catch (const std::exception&) {
          // Noted before the rethrow, because the exception has to leave the lambda for the
          // transaction to fail, and by then the loop's key is out of reach.
          failedKey = key;
          throw;
        }
      }
    });
  } catch (const std::exception&) {
    base::RethrowWrapped(failedKey.empty() ? std::string("save settings") : "save setting " + failedKey);
  }
}

}  // namespace veridy::store
