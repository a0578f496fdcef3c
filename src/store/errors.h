#pragma once
// The store's sentinel errors: refusals a caller tells apart by type.

#include "base/error.h"

namespace veridy::store {

// A purge found its row no longer archived (restored or deleted meanwhile); the purge is rolled
// back. The system's own name for it.
class errNoLongerArchived final : public base::Error {
 public:
  errNoLongerArchived() : base::Error("item is no longer archived") {}
};

// Deleting an administrator would leave none; nothing was deleted.
class LastAdmin final : public base::Error {
 public:
  LastAdmin() : base::Error("cannot delete the last admin account") {}
};

}  // namespace veridy::store
