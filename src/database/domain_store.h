// The domains table: the sites of the hosting accounts.
#pragma once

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
  std::string DocumentRoot;   // "" when the row has none
  std::string DocrootSubdir;  // "" when the root itself is served
  std::string PHPVersion;
  std::string SSLStatus;
  std::string AccountUsername;
  std::string AccountEmail;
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

 private:
  DB& db_;
};

}  // namespace korvel::database
