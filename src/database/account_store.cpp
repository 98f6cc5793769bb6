#include "database/account_store.h"

namespace korvel::database {

Result<std::optional<std::string>> AccountStore::Status(std::string_view id) {
  const std::optional<Row> row = TRY(db_.queryRow("SELECT status FROM accounts WHERE id = ?", id));
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(row->text("status"));
}

Result<std::optional<std::string>> AccountStore::FindIDByUsername(std::string_view username) {
  const std::optional<Row> row = TRY(db_.queryRow("SELECT id FROM accounts WHERE username = ?", username));
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(row->text("id"));
}

}  // namespace korvel::database
