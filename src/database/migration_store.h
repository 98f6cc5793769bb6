// The schema_migrations table: which one-time upgrade steps have run.
#pragma once

#include <string_view>

#include "common/error.h"
#include "database/db.h"

namespace korvel::database {

class MigrationStore {
 public:
  explicit MigrationStore(DB& db) : db_(db) {}

  Result<bool> IsApplied(std::string_view version);
  Result<void> MarkApplied(std::string_view version, TimePoint at);

 private:
  DB& db_;
};

}  // namespace korvel::database
