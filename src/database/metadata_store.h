// The reads behind the account metadata document: the rows of one account in accounts, users,
// domains, dns_records and database_users, as generic rows keyed by the selected column names
// (the document keeps every column's own name and stored type).
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "database/db.h"

namespace korvel::database {

class MetadataStore {
 public:
  explicit MetadataStore(DB& db) : db_(db) {}

  // id, username, email, package_id, status, created_at, domain; nothing when there is no such
  // account.
  Result<std::optional<Row>> Account(std::string_view accountID);
  // The account's panel logins: id, username, email, password_hash, created_at.
  Result<std::vector<Row>> Users(std::string_view accountID);
  // id, name, type, php_version, document_root, docroot_subdir ("" when not set), ssl_status,
  // created_at.
  Result<std::vector<Row>> Domains(std::string_view accountID);
  // The records of every domain of the account: id, domain_id, type, name, content, ttl,
  // priority, created_at.
  Result<std::vector<Row>> DNSRecords(std::string_view accountID);
  // id, username, created_at.
  Result<std::vector<Row>> DatabaseUsers(std::string_view accountID);

 private:
  DB& db_;
};

}  // namespace korvel::database
