/*
 * A version counts as applied once its row exists: MarkApplied adds that row with its time, and
 * IsApplied only looks for it.
 */
#include "database/migration_store.h"

namespace korvel::database {

Result<bool> MigrationStore::IsApplied(std::string_view version) {
  const std::optional<Row> row = TRY(db_.queryRow("SELECT version FROM schema_migrations WHERE version = ?", version));
  return row.has_value();
}

Result<void> MigrationStore::MarkApplied(std::string_view version, TimePoint at) {
  TRY(db_.exec("INSERT INTO schema_migrations (version, applied_at) VALUES (?, ?)", version, at));
  return {};
}

}  // namespace korvel::database
