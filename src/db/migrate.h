#pragma once
// Brings the schema up to date at every start: creates missing tables with their keys and
// indexes, adds missing columns, indexes and foreign keys to older tables, and retires the old
// slug index that also covered archived documents. Last it puts the documents list's counters
// and their triggers in place (db/summary_counters.h). No stored record is ever dropped.

#include "db/database.h"

namespace veridy::db {

void Automigrate(Database& database);

}  // namespace veridy::db
