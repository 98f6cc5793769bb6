#include "database/domain_store.h"

namespace korvel::database {

Result<std::optional<std::string>> DomainStore::FindIDByName(std::string_view name) {
  const std::optional<Row> row =
      TRY(db_.queryRow("SELECT d.id FROM domains d JOIN accounts a ON a.id = d.account_id WHERE d.name = ?", name));
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(row->text("id"));
}

}  // namespace korvel::database
