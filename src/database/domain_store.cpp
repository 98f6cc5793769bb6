#include "database/domain_store.h"

namespace korvel::database {
namespace {

constexpr std::string_view kDomainSiteSelect =
    "SELECT d.id, d.account_id, d.name, COALESCE(d.document_root, '') AS document_root, "
    "COALESCE(d.docroot_subdir, '') AS docroot_subdir, d.php_version, d.ssl_status, a.username, a.email "
    "FROM domains d JOIN accounts a ON a.id = d.account_id WHERE ";

std::optional<DomainSite> domainSiteOf(const std::optional<Row>& row) {
  if (!row) return std::nullopt;
  return DomainSite{row->text("id"),
                    row->text("account_id"),
                    row->text("name"),
                    row->text("document_root"),
                    row->text("docroot_subdir"),
                    row->text("php_version"),
                    row->text("ssl_status"),
                    row->text("username"),
                    row->text("email")};
}

}  // namespace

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

Result<std::optional<DomainSite>> DomainStore::SiteByID(std::string_view id) {
  return domainSiteOf(TRY(db_.queryRow(std::string(kDomainSiteSelect) + "d.id = ?", id)));
}

Result<std::optional<DomainSite>> DomainStore::SiteByName(std::string_view name) {
  return domainSiteOf(TRY(db_.queryRow(std::string(kDomainSiteSelect) + "d.name = ?", name)));
}

Result<void> DomainStore::SetSSLStatus(std::string_view id, std::string_view status, TimePoint at) {
  TRY(db_.exec("UPDATE domains SET ssl_status = ?, updated_at = ? WHERE id = ?", status, at, id));
  return {};
}

}  // namespace korvel::database
