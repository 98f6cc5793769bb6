/*
 * Reads and changes domain rows through one shared database handle, turning result rows into plain
 * structs or strings. Lookups of a single domain give an empty optional when no row matches, which
 * is a success and not an error. Single-statement writes drop the affected row count, so they also
 * succeed when no row matched. Rename and Delete touch two tables and therefore run in a
 * transaction.
 */
#include "database/domain_store.h"

namespace korvel::database {
namespace {

// Ends in an open WHERE: SiteByID and SiteByName each append their own condition with one
// placeholder. The inner join means a domain whose account row is missing is not found. Null
// folder columns come back as empty text.
constexpr std::string_view kDomainSiteSelect =
    "SELECT d.id, d.account_id, d.name, d.type, COALESCE(d.document_root, '') AS document_root, "
    "COALESCE(d.docroot_subdir, '') AS docroot_subdir, d.php_version, d.ssl_status, a.username, a.email "
    "FROM domains d JOIN accounts a ON a.id = d.account_id WHERE ";

// The values are given by position, so their order must follow the fields of DomainSite. All of
// them are strings, so the compiler would not notice two that were swapped.
std::optional<DomainSite> domainSiteOf(const std::optional<Row>& row) {
  if (!row) return std::nullopt;
  return DomainSite{row->text("id"),          row->text("account_id"),    row->text("name"),
                    row->text("type"),        row->text("document_root"), row->text("docroot_subdir"),
                    row->text("php_version"), row->text("ssl_status"),    row->text("username"),
                    row->text("email")};
}

}  // namespace

Result<std::optional<std::string>> DomainStore::FindIDByName(std::string_view name) {
  // Nothing is selected from accounts; the join only filters out a domain whose account row is
  // gone. NameExists has no such join, so for that domain it says true while this finds nothing.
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
    // The query leaves document_root without COALESCE so that a null can be told apart here. An
    // empty but non-null root is kept.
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

Result<std::vector<DomainListRow>> DomainStore::List(const std::optional<std::string>& accountID) {
  // The left join keeps domains whose account row is missing, unlike the inner join in
  // kDomainSiteSelect; their username becomes empty text.
  std::string sql =
      "SELECT d.id, d.account_id, d.name, d.type, COALESCE(d.document_root, '') AS document_root, "
      "COALESCE(d.docroot_subdir, '') AS docroot_subdir, d.status, d.ssl_status, d.php_version, "
      "COALESCE(d.created_at, '') AS created_at, COALESCE(a.username, '') AS username "
      "FROM domains d LEFT JOIN accounts a ON d.account_id = a.id ";
  // The placeholder exists only when an account is given, so the query call below must branch on
  // the same condition to bind a matching number of values. An empty string still counts as given
  // and filters on an empty account id.
  if (accountID) sql += "WHERE d.account_id = ? ";
  sql += "ORDER BY d.type ASC, d.name ASC";
  const std::vector<Row> rows = accountID ? TRY(db_.query(sql, *accountID)) : TRY(db_.query(sql));
  std::vector<DomainListRow> out;
  out.reserve(rows.size());
  for (const Row& r : rows) {
    out.push_back({r.text("id"), r.text("account_id"), r.text("name"), r.text("type"), r.text("document_root"),
                   r.text("docroot_subdir"), r.text("status"), r.text("ssl_status"), r.text("php_version"),
                   r.text("created_at"), r.text("username")});
  }
  return out;
}

Result<void> DomainStore::RefreshSSLStatus(std::string_view id, std::string_view status) {
  // Leaves updated_at out, which is the one difference from SetSSLStatus.
  TRY(db_.exec("UPDATE domains SET ssl_status = ? WHERE id = ?", status, id));
  return {};
}

Result<std::optional<DomainOwner>> DomainStore::OwnerForNewDomain(std::string_view accountID) {
  // The inner join on packages makes an account with a missing package look the same as a missing
  // account: both give no row.
  const std::optional<Row> row = TRY(db_.queryRow(
      "SELECT a.username, p.max_domains, p.max_subdomains FROM accounts a JOIN packages p ON p.id = a.package_id "
      "WHERE a.id = ?",
      accountID));
  if (!row) return std::optional<DomainOwner>();
  return std::optional<DomainOwner>(
      DomainOwner{row->text("username"), row->int64("max_domains"), row->int64("max_subdomains")});
}

Result<DomainCounts> DomainStore::CountsOfAccount(std::string_view accountID) {
  // Each comparison is 1 or 0 in SQLite, so SUM counts the matching rows: one primary, two addon
  // and one subdomain row give 3 and 1. SUM over no rows is null, which COALESCE turns into 0. A
  // row of some other type adds to neither count.
  const std::optional<Row> row =
      TRY(db_.queryRow("SELECT COALESCE(SUM(type IN ('primary', 'addon')), 0) AS domains, "
                       "COALESCE(SUM(type = 'subdomain'), 0) AS subdomains FROM domains WHERE account_id = ?",
                       accountID));
  if (!row) return DomainCounts{};
  return DomainCounts{row->int64("domains"), row->int64("subdomains")};
}

Result<bool> DomainStore::NameTakenExcept(std::string_view name, std::string_view excludeID) {
  // Leaving out excludeID lets a domain keep its own name without being reported as a clash with
  // itself.
  const std::optional<Row> row =
      TRY(db_.queryRow("SELECT COUNT(*) AS n FROM domains WHERE name = ? AND id != ?", name, excludeID));
  return row && row->int64("n") > 0;
}

Result<std::vector<std::string>> DomainStore::NamesOfOtherAccounts(std::string_view accountID) {
  const std::vector<Row> rows = TRY(db_.query("SELECT name FROM domains WHERE account_id != ?", accountID));
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const Row& r : rows) out.push_back(r.text("name"));
  return out;
}

Result<void> DomainStore::Insert(const NewDomain& d) {
  // The same d.At is bound twice, so creation and update times start equal. docroot_subdir is not
  // set here; readers of that column turn a null into empty text.
  TRY(
      db_.exec("INSERT INTO domains (id, account_id, name, type, document_root, status, ssl_status, php_version, "
               "created_at, updated_at) VALUES (?, ?, ?, ?, ?, 'active', 'none', 'default', ?, ?)",
               d.ID, d.AccountID, d.Name, d.Type, d.DocumentRoot, d.At, d.At));
  return {};
}

Result<void> DomainStore::Rename(const DomainRename& r) {
  // Both updates go through tx so that the domain's name and the account's copy of it change
  // together.
  return db_.transaction([&](SQLite::Database& tx) -> Result<void> {
    TRY(exec(tx, "UPDATE domains SET name = ?, document_root = ?, ssl_status = 'none', updated_at = ? WHERE id = ?",
             r.Name, r.DocumentRoot, r.At, r.ID));
    // AccountDomainOf is both the switch and the account id: empty skips the accounts table,
    // otherwise that account's domain takes the new name with the same update time.
    if (!r.AccountDomainOf.empty()) {
      TRY(exec(tx, "UPDATE accounts SET domain = ?, updated_at = ? WHERE id = ?", r.Name, r.At, r.AccountDomainOf));
    }
    return {};
  });
}

Result<void> DomainStore::SetDocrootSubdirByID(std::string_view id, std::string_view subdir, TimePoint at) {
  TRY(db_.exec("UPDATE domains SET docroot_subdir = ?, updated_at = ? WHERE id = ?", subdir, at, id));
  return {};
}

Result<void> DomainStore::SetPHPVersion(std::string_view id, std::string_view version, TimePoint at) {
  TRY(db_.exec("UPDATE domains SET php_version = ?, updated_at = ? WHERE id = ?", version, at, id));
  return {};
}

Result<void> DomainStore::Delete(std::string_view id) {
  return db_.transaction([&](SQLite::Database& tx) -> Result<void> {
    // The records go while the domain row they refer to still exists, so no step leaves records
    // pointing to a missing domain.
    TRY(exec(tx, "DELETE FROM dns_records WHERE domain_id = ?", id));
    TRY(exec(tx, "DELETE FROM domains WHERE id = ?", id));
    return {};
  });
}

}  // namespace korvel::database
