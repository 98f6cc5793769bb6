/*
 * Each method runs one fixed SELECT for a single account and passes the rows on unconverted, so
 * renaming or aliasing a selected column changes the key that callers see. The list queries have
 * no ORDER BY, so their row order is not guaranteed.
 */
#include "database/metadata_store.h"

namespace korvel::database {

Result<std::optional<Row>> MetadataStore::Account(std::string_view accountID) {
  return db_.queryRow("SELECT id, username, email, package_id, status, created_at, domain FROM accounts WHERE id = ?",
                      accountID);
}

Result<std::vector<Row>> MetadataStore::Users(std::string_view accountID) {
  return db_.query("SELECT id, username, email, password_hash, created_at FROM users WHERE account_id = ?", accountID);
}

Result<std::vector<Row>> MetadataStore::Domains(std::string_view accountID) {
  return db_.query(
      "SELECT id, name, type, php_version, document_root, COALESCE(docroot_subdir, '') AS docroot_subdir, ssl_status, "
      "created_at FROM domains WHERE account_id = ?",
      accountID);
}

Result<std::vector<Row>> MetadataStore::DNSRecords(std::string_view accountID) {
  // Records are tied to an account only through their domain, hence the join; a record whose
  // domain row is missing is left out.
  return db_.query(
      "SELECT r.id, r.domain_id, r.type, r.name, r.content, r.ttl, r.priority, r.created_at FROM dns_records r "
      "JOIN domains d ON d.id = r.domain_id WHERE d.account_id = ?",
      accountID);
}

Result<std::vector<Row>> MetadataStore::DatabaseUsers(std::string_view accountID) {
  return db_.query("SELECT id, username, created_at FROM database_users WHERE account_id = ?", accountID);
}

}  // namespace korvel::database
