// The queries of the one-time upgrade steps: repairs of rows that earlier versions left behind
// in accounts, users, audit_logs, backup_destinations and git_credentials.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "database/db.h"

namespace korvel::database {

struct UpgradeSecretRow {
  std::string ID;
  std::string Value;
};

struct UpgradeAccountRow {
  std::string ID;
  std::string Username;
};

struct UpgradeAdminRow {
  std::string ID;
  std::string Username;
  std::string PasswordHash;
};

// Which stored secrets the sealing step looks at.
enum class UpgradeSecretColumn { DestinationPassword, GitToken };

class UpgradeStore {
 public:
  explicit UpgradeStore(DB& db) : db_(db) {}

  // Empties the database-password column of every account.
  Result<void> ClearAccountDBPasswords();
  // The rows whose value is not empty and not yet sealed ("enc:" in any case).
  Result<std::vector<UpgradeSecretRow>> UnsealedSecrets(UpgradeSecretColumn column);
  Result<void> SetSecret(UpgradeSecretColumn column, std::string_view id, std::string_view value);
  // Every non-empty stored git token, as stored.
  Result<std::vector<std::string>> GitTokens();
  // id and username of every account, in the table's order.
  Result<std::vector<UpgradeAccountRow>> Accounts();
  // The id of the account with exactly this username, e-mail address and domain; empty when none.
  Result<std::string> FindAccount(std::string_view username, std::string_view email, std::string_view domain);
  // Unlinks the audit entries of the account's logins from them (the entries stay).
  Result<void> DetachAuditOfAccountUsers(std::string_view accountID);
  Result<void> DeleteAccountUsers(std::string_view accountID);
  Result<void> DeleteAccount(std::string_view accountID);
  Result<std::vector<UpgradeAdminRow>> Superadmins();
  Result<void> SetPasswordHash(std::string_view userID, std::string_view hash);

 private:
  DB& db_;
};

}  // namespace korvel::database
