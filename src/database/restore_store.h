// The rows restores write and read: the restoration log (restoration_logs), the panel rows of an
// account rebuilt from its metadata (accounts, users, domains, dns_records, databases,
// database_users, and the login rows cleared with an old account).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "database/db.h"

namespace korvel::database {

struct RestorationLogRow {
  std::string ID;
  std::string Timestamp;  // the stored local date and time, "YYYY-MM-DD hh:mm:ss"
  std::string RestoreType;
  std::string Target;
  std::string Status;
  std::string CurrentStep;
  std::string LogOutput;
};

struct RestoredAccount {
  std::string ID;
  std::string Username;
  std::string Email;
  std::string Domain;
  std::string PackageID;
  std::string HomePath;
};

struct RestoredLogin {
  std::string ID;
  std::string Username;
  std::string Email;
  std::string PasswordHash;
  std::string AccountID;
};

struct RestoredDomain {
  std::string ID;
  std::string AccountID;
  std::string Name;
  std::string Type;
  std::string DocumentRoot;
  std::string DocrootSubdir;
  std::string PHPVersion;
};

// One site of an account as its virtual host is written.
struct RestoredSite {
  std::string Name;
  std::string DocumentRoot;
  std::string DocrootSubdir;
  std::string PHPVersion;
};

struct RestoredDNSRecord {
  std::string DomainID;
  std::string Type;
  std::string Name;
  std::string Content;
  std::int64_t TTL = 3600;
  std::optional<std::int64_t> Priority;
};

class RestoreStore {
 public:
  explicit RestoreStore(DB& db) : db_(db) {}

  // --- restoration_logs ---
  // Appends one line to the row and sets its status and step; the number of rows changed.
  Result<int> AppendProgress(std::string_view id, std::string_view status, std::string_view step,
                             std::string_view line);
  Result<void> InsertProgress(const RestorationLogRow& row);
  Result<std::optional<RestorationLogRow>> Log(std::string_view id);

  // --- account rows ---
  Result<void> InsertAccount(const RestoredAccount& a);
  Result<void> InsertLogin(const RestoredLogin& u);
  // The old account's sessions, its logins (audit entries keep their text, lose the user link)
  // and the account row; its domains, records, databases and database users go with it.
  Result<void> DeleteAccountRows(std::string_view accountID);
  Result<void> InsertDomain(const RestoredDomain& d);
  Result<std::vector<RestoredSite>> SitesOfAccount(std::string_view accountID);
  Result<std::vector<std::string>> DomainIDsOfAccount(std::string_view accountID);
  Result<void> DeleteDNSOfDomain(std::string_view domainID);
  Result<void> InsertDNS(std::string_view id, const RestoredDNSRecord& r);
  // Kept when the name already has a row, whichever account it names.
  Result<void> InsertDatabaseIfMissing(std::string_view id, std::string_view accountID, std::string_view name);
  Result<void> InsertDBUserIfMissing(std::string_view id, std::string_view accountID, std::string_view username);

 private:
  DB& db_;
};

}  // namespace korvel::database
