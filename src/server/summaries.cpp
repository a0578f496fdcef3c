// Per-document recipient counts for the documents list, computed by aggregate SQL.

#include "server/server.h"

namespace veridy::server {}  // namespace veridy::server
