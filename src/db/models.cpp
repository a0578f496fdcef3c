#include "db/models.h"

#include "base/uuid.h"

namespace veridy::db {

void BeforeCreate(BaseModel& model, base::Time now) {
  if (model.ID.empty() || model.ID == base::kZeroUUID) model.ID = base::NewUUID();
  if (model.CreatedAt == base::Time{}) model.CreatedAt = now;
  if (model.UpdatedAt == base::Time{}) model.UpdatedAt = now;
}

}  // namespace veridy::db
