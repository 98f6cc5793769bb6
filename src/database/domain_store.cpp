#include "database/domain_store.h"

namespace korvel::database {

Result<std::optional<std::string>> DomainStore::FindIDByName(std::string_view name) {
  const std::optional<Row> row =
      TRY(db_.queryRow("SELECT d.id FROM domains d JOIN accounts a ON a.id = d.account_id WHERE d.name = ?", name));
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(row->text("id"));
}

Result<bool> DomainStore::NameExists(std::string_view name) {
  const std::optional<Row> row = TRY(db_.queryRow("SELECT COUNT(*) AS n FROM domains WHERE name = ?", name));
  return row && row->int64("n") > 0;
}

Result<std::vector<std::string>> DomainStore::NamesOfAccount(std::string_view accountID) {
  const std::vector<Row> rows = TRY(db_.query("SELECT name FROM domains WHERE account_id = ?", accountID));
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const Row& r : rows) out.push_back(r.text("name"));
  return out;
}

Result<std::vector<SiteRecord>> DomainStore::SitesOfAccount(std::string_view accountID) {
  const std::vector<Row> rows = TRY(db_.query(
      "SELECT name, document_root, COALESCE(docroot_subdir, '') AS sub, php_version FROM domains WHERE account_id = ?",
      accountID));
  std::vector<SiteRecord> out;
  out.reserve(rows.size());
  for (const Row& r : rows) {
    if (r.isNull("document_root")) continue;
    out.push_back({r.text("name"), r.text("document_root"), r.text("sub"), r.text("php_version")});
  }
  return out;
}

Result<void> DomainStore::SetDocrootSubdir(std::string_view name, std::string_view subdir, TimePoint at) {
  TRY(db_.exec("UPDATE domains SET docroot_subdir = ?, updated_at = ? WHERE name = ?", subdir, at, name));
  return {};
}

}  // namespace korvel::database
