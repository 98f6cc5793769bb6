// The domains table: the sites of the hosting accounts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "database/db.h"

namespace korvel::database {

// What a domain's virtual host is rendered from.
struct SiteRecord {
  std::string Name;
  std::string DocumentRoot;
  std::string DocrootSubdir;  // "" when the root itself is served
  std::string PHPVersion;

  friend bool operator==(const SiteRecord&, const SiteRecord&) = default;
};

// A domain with what the operations on its site need from its account.
struct DomainSite {
  std::string ID;
  std::string AccountID;
  std::string Name;
  std::string Type;           // "primary", "addon" or "subdomain"
  std::string DocumentRoot;   // "" when the row has none
  std::string DocrootSubdir;  // "" when the root itself is served
  std::string PHPVersion;
  std::string SSLStatus;
  std::string AccountUsername;
  std::string AccountEmail;
};

// One row of the domain listing, with its account's username ("" when the account row is gone).
struct DomainListRow {
  std::string ID;
  std::string AccountID;
  std::string Name;
  std::string Type;
  std::string DocumentRoot;   // "" when the row has none
  std::string DocrootSubdir;  // "" when the root itself is served
  std::string Status;
  std::string SSLStatus;
  std::string PHPVersion;
  std::string CreatedAt;  // as stored
  std::string AccountUsername;
};

// What adding a domain to an account needs: its user and its package's domain limits.
struct DomainOwner {
  std::string Username;
  std::int64_t MaxDomains = 0;
  std::int64_t MaxSubdomains = 0;
};

// The account's domains by the kind its package limits count: primary and addon domains, and
// subdomains.
struct DomainCounts {
  std::int64_t Domains = 0;
  std::int64_t Subdomains = 0;
};

struct NewDomain {
  std::string ID;
  std::string AccountID;
  std::string Name;
  std::string Type;
  std::string DocumentRoot;
  TimePoint At;
};

// A rename's stored part; AccountDomainOf names the account whose domain column follows (a primary
// domain's rename), empty otherwise.
struct DomainRename {
  std::string ID;
  std::string Name;
  std::string DocumentRoot;
  std::string AccountDomainOf;
  TimePoint At;
};

class DomainStore {
 public:
  explicit DomainStore(DB& db) : db_(db) {}

  // The id of the domain with this exact name whose account exists; nothing when there is none.
  Result<std::optional<std::string>> FindIDByName(std::string_view name);
  // Whether a domains row of this exact name exists, whatever account it belongs to.
  Result<bool> NameExists(std::string_view name);
  // The names of the account's domains.
  Result<std::vector<std::string>> NamesOfAccount(std::string_view accountID);
  // The account's sites; rows without a document root are left out (nothing to render).
  Result<std::vector<SiteRecord>> SitesOfAccount(std::string_view accountID);
  Result<void> SetDocrootSubdir(std::string_view name, std::string_view subdir, TimePoint at);
  // The domain of this id, or of this exact name, with its account; nothing when there is none.
  Result<std::optional<DomainSite>> SiteByID(std::string_view id);
  Result<std::optional<DomainSite>> SiteByName(std::string_view name);
  Result<void> SetSSLStatus(std::string_view id, std::string_view status, TimePoint at);

  // Every domain (accountID nothing) or the account's, ordered by type, then name.
  Result<std::vector<DomainListRow>> List(const std::optional<std::string>& accountID);
  // The listing's refresh of a stored certificate status (the row's update time stays).
  Result<void> RefreshSSLStatus(std::string_view id, std::string_view status);
  // The account and its package's limits; nothing when either row is missing.
  Result<std::optional<DomainOwner>> OwnerForNewDomain(std::string_view accountID);
  Result<DomainCounts> CountsOfAccount(std::string_view accountID);
  // Whether a domain other than excludeID holds the name, in any account.
  Result<bool> NameTakenExcept(std::string_view name, std::string_view excludeID);
  // The names of the domains of every other account.
  Result<std::vector<std::string>> NamesOfOtherAccounts(std::string_view accountID);
  // Inserts an "active" row with ssl_status "none" and php_version "default".
  Result<void> Insert(const NewDomain& d);
  // The new name and folder, ssl_status "none"; for a primary domain its account's domain too.
  Result<void> Rename(const DomainRename& r);
  Result<void> SetDocrootSubdirByID(std::string_view id, std::string_view subdir, TimePoint at);
  Result<void> SetPHPVersion(std::string_view id, std::string_view version, TimePoint at);
  // The domain's DNS records, then the domain itself.
  Result<void> Delete(std::string_view id);

 private:
  DB& db_;
};

}  // namespace korvel::database
