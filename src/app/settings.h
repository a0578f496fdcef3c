#pragma once
// Runtime settings: key/value rows in the `settings` table, laid over the file configuration.

#include <string>
#include <string_view>

#include "config/config.h"
#include "db/database.h"

namespace veridy::app {

// The effective configuration: a deep copy of `base` with every non-empty stored setting applied.
// `database` may be null (then the plain copy is returned). Throws the database error.
config::Config ApplySettings(db::Database* database, const config::Config& base);

// Lenient boolean of a stored value: true for 1, on, yes, true, checked (any case, trimmed).
bool ParseBool(std::string_view text);

// Rewrites stored boolean settings that are neither "true" nor "false" into one of them.
void normalizeLegacySettings(db::Database* database);

// Upserts the trimmed value; an empty value deletes the row so the file value applies again.
void SaveSetting(db::Database* database, std::string_view key, std::string_view value);

}  // namespace veridy::app
