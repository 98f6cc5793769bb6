/*
 * Keeps hosting packages and answers questions about them through one shared database handle. List
 * is the one read that builds full records, by way of packageFrom; the other reads return a count,
 * a flag or an id. Update and Delete report the number of rows they touched, so 0 tells the caller
 * that the id was unknown.
 */
#include "database/package_store.h"

namespace korvel::database {
namespace {

// Columns are read by name, so the order of the SELECT does not matter, but the query has to
// supply each name used here, including the computed account_count.
PackageRecord packageFrom(const Row& r) {
  PackageRecord p;
  p.ID = r.text("id");
  p.Name = r.text("name");
  p.DiskQuotaMB = r.int64("disk_quota_mb");
  p.BandwidthMB = r.int64("bandwidth_mb");
  p.MaxDomains = r.int64("max_domains");
  p.MaxSubdomains = r.int64("max_subdomains");
  p.MaxDNSRecords = r.int64("max_dns_records");
  p.MaxEmails = r.int64("max_emails");
  p.Price = r.real("price");
  p.CreatedAt = r.time("created_at");
  p.UpdatedAt = r.time("updated_at");
  p.AccountCount = r.int64("account_count");
  return p;
}

}  // namespace

Result<std::vector<PackageRecord>> PackageStore::List() {
  // The subquery counts accounts separately for each package, so a package without accounts stays
  // in the list with 0. Packages of equal price come in no fixed order.
  const std::vector<Row> rows = TRY(db_.query(
      "SELECT p.id, p.name, p.disk_quota_mb, p.bandwidth_mb, p.max_domains, p.max_subdomains, p.max_dns_records, "
      "p.max_emails, p.price, p.created_at, p.updated_at, "
      "COALESCE((SELECT COUNT(*) FROM accounts a WHERE a.package_id = p.id), 0) AS account_count "
      "FROM packages p ORDER BY p.price ASC"));
  std::vector<PackageRecord> out;
  out.reserve(rows.size());
  for (const Row& r : rows) out.push_back(packageFrom(r));
  return out;
}

Result<void> PackageStore::Insert(const PackageRecord& p) {
  // AccountCount is computed by List and has no column here. Each unset time gets the current time
  // on its own, so a given CreatedAt is kept even when UpdatedAt is missing.
  TRY(
      db_.exec("INSERT INTO packages (id, name, disk_quota_mb, bandwidth_mb, max_domains, max_subdomains, "
               "max_dns_records, max_emails, price, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
               p.ID, p.Name, p.DiskQuotaMB, p.BandwidthMB, p.MaxDomains, p.MaxSubdomains, p.MaxDNSRecords, p.MaxEmails,
               p.Price, p.CreatedAt.value_or(now()), p.UpdatedAt.value_or(now())));
  return {};
}

Result<int> PackageStore::Update(const PackageRecord& p, TimePoint updatedAt) {
  // The values are bound in placeholder order, which puts the id last. created_at is left as it
  // was.
  return db_.exec(
      "UPDATE packages SET name = ?, disk_quota_mb = ?, bandwidth_mb = ?, max_domains = ?, max_subdomains = ?, "
      "max_dns_records = ?, max_emails = ?, price = ?, updated_at = ? WHERE id = ?",
      p.Name, p.DiskQuotaMB, p.BandwidthMB, p.MaxDomains, p.MaxSubdomains, p.MaxDNSRecords, p.MaxEmails, p.Price,
      updatedAt, p.ID);
}

Result<int> PackageStore::Delete(std::string_view id) { return db_.exec("DELETE FROM packages WHERE id = ?", id); }

Result<std::int64_t> PackageStore::Count() {
  const std::optional<Row> row = TRY(db_.queryRow("SELECT COUNT(*) AS n FROM packages"));
  // COUNT gives one row even for an empty table, so the 0 here is only a fallback for an absent
  // row.
  return row ? row->int64("n") : 0;
}

Result<std::int64_t> PackageStore::CountAccounts(std::string_view id) {
  const std::optional<Row> row = TRY(db_.queryRow("SELECT COUNT(*) AS n FROM accounts WHERE package_id = ?", id));
  return row ? row->int64("n") : 0;
}

Result<bool> PackageStore::Exists(std::string_view id) {
  const std::optional<Row> row = TRY(db_.queryRow("SELECT COUNT(*) AS n FROM packages WHERE id = ?", id));
  return row && row->int64("n") > 0;
}

Result<std::optional<std::string>> PackageStore::FindIDByIDOrName(std::string_view idOrName) {
  // The value is bound twice, once for each placeholder, so callers can pass either form without
  // saying which it is.
  const std::optional<Row> row =
      TRY(db_.queryRow("SELECT id FROM packages WHERE id = ? OR name = ?", idOrName, idOrName));
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(row->text("id"));
}

Result<std::optional<std::string>> PackageStore::CheapestID() {
  // With prices 5, 0 and 10 this picks the package priced 0. When several share the lowest price,
  // which one comes first is not fixed.
  const std::optional<Row> row = TRY(db_.queryRow("SELECT id FROM packages ORDER BY price ASC LIMIT 1"));
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(row->text("id"));
}

}  // namespace korvel::database
