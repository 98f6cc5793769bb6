// The accounts table: hosting accounts, with the rows that belong to one account alone (its
// client logins, its own MariaDB user rows, its stored git credentials) where they are written
// or removed together with it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "database/db.h"

namespace korvel::database {

// One account as the administrators' list and the client's own page show it: the account with
// its package's quotas and its number of domains.
struct AccountSummary {
  std::string ID;
  std::string Username;
  std::string Email;
  std::string Domain;
  std::string PackageID;
  std::string PackageName;
  std::string Status;
  std::int64_t DiskUsedMB = 0;
  std::int64_t DiskQuotaMB = 0;
  std::int64_t BandwidthUsedMB = 0;
  std::int64_t BandwidthQuotaMB = 0;
  std::int64_t DomainCount = 0;
  std::string IP;
  std::string HomePath;
  std::optional<TimePoint> CreatedAt;

  friend bool operator==(const AccountSummary&, const AccountSummary&) = default;
};

// An account read for a usage run.
struct UsageTarget {
  std::string ID;
  std::string Username;
  std::string HomePath;  // "" when not stored

  friend bool operator==(const UsageTarget&, const UsageTarget&) = default;
};

// An account's user name with its disk use and its package's quota (0: none).
struct AccountDisk {
  std::string Username;
  std::int64_t DiskUsedMB = 0;
  std::int64_t DiskQuotaMB = 0;

  bool overQuota() const { return DiskQuotaMB > 0 && DiskUsedMB >= DiskQuotaMB; }

  friend bool operator==(const AccountDisk&, const AccountDisk&) = default;
};

// An account's id and user name.
struct AccountIdentity {
  std::string ID;
  std::string Username;

  friend bool operator==(const AccountIdentity&, const AccountIdentity&) = default;
};

// The four rows one account creation writes, in one transaction.
struct NewAccount {
  std::string AccountID;
  std::string UserID;
  std::string DomainID;
  std::string DatabaseUserID;
  std::string Username;
  std::string Email;
  std::string Domain;
  std::string PackageID;
  std::string HomePath;
  std::string DocumentRoot;
  std::string PasswordHash;
  TimePoint At{};
};

class AccountStore {
 public:
  explicit AccountStore(DB& db) : db_(db) {}

  // "active", "suspended", "terminated" or "pending"; nothing when there is no such account.
  Result<std::optional<std::string>> Status(std::string_view id);
  // The id of the account with this user name; nothing when there is none.
  Result<std::optional<std::string>> FindIDByUsername(std::string_view username);
  // The account's user name; nothing when there is no such account.
  Result<std::optional<std::string>> Username(std::string_view id);
  Result<std::optional<AccountDisk>> Disk(std::string_view id);
  Result<bool> UsernameTaken(std::string_view username);
  // Every account's user name, whatever its status.
  Result<std::vector<std::string>> Usernames();
  // The ids of the accounts whose status is "active", in the database's order.
  Result<std::vector<std::string>> ActiveIDs();
  // Every account's id and user name, whatever its status.
  Result<std::vector<AccountIdentity>> Identities();

  // Accounts whose package exists, newest first.
  Result<std::vector<AccountSummary>> List();
  // One account; nothing when it or its package does not exist.
  Result<std::optional<AccountSummary>> Summary(std::string_view id);

  // Writes the account, its client login, its primary domain and its own MariaDB user row in
  // one transaction; nothing is written when one of them fails.
  Result<void> InsertProvisioned(const NewAccount& a);

  // Moves the account from one status to another; false when it was not in `from` (or is gone).
  Result<bool> SetStatusIf(std::string_view id, std::string_view to, std::string_view from, TimePoint at);
  // The new password hash for every login of the account.
  Result<void> SetLoginPasswordHash(std::string_view id, std::string_view hash, TimePoint at);
  // The names of the account's rows in database_users.
  Result<std::vector<std::string>> DatabaseUsernames(std::string_view id);

  // Removes the account's panel rows in one transaction: its logins' audit entries lose their
  // user, the logins and stored git credentials go, then the account (its domains, DNS records,
  // databases and database users with it, by the schema's cascades).
  Result<void> DeleteWithLogins(std::string_view id);

  // Accounts to measure: every status but "terminated".
  Result<std::vector<UsageTarget>> UsageTargets();
  Result<void> SetUsage(std::string_view id, std::int64_t diskMB, std::int64_t bandwidthMB);

 private:
  DB& db_;
};

}  // namespace korvel::database
