// The tables of the MariaDB objects the panel records for the accounts (databases,
// database_users) and of the phpMyAdmin sign-ons with their temporary database users
// (phpmyadmin_sessions).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "database/db.h"

namespace korvel::database {

// One recorded database or database user: its row id and its MariaDB name.
struct DBObjectRow {
  std::string ID;
  std::string Name;

  friend bool operator==(const DBObjectRow&, const DBObjectRow&) = default;
};

// A recorded database found by id or name.
struct FoundDatabase {
  std::string Name;
  std::string AccountID;
};

// A server object to record for an account.
struct AdoptedName {
  std::string AccountID;
  std::string Name;
};

class DatabaseStore {
 public:
  explicit DatabaseStore(DB& db) : db_(db) {}

  // Rows ordered by name; an empty account id means every account.
  Result<std::vector<DBObjectRow>> Databases(std::string_view accountID);
  Result<std::vector<DBObjectRow>> Users(std::string_view accountID);
  // Every recorded name, of any account.
  Result<std::vector<std::string>> AllDatabaseNames();
  Result<std::vector<std::string>> AllUserNames();

  Result<bool> DatabaseRecorded(std::string_view name);
  Result<bool> UserRecorded(std::string_view username);

  // By row id or by name; an empty account id searches every account.
  Result<std::optional<FoundDatabase>> FindDatabase(std::string_view key, std::string_view accountID);
  Result<std::optional<std::string>> FindUser(std::string_view key, std::string_view accountID);

  // A new row with a new id; a name already recorded is a Conflict error.
  Result<std::string> InsertDatabase(std::string_view accountID, std::string_view name);
  Result<std::string> InsertUser(std::string_view accountID, std::string_view username);
  // Records each name not yet recorded, all in one transaction; names already recorded (for any
  // account) keep their rows.
  Result<void> AdoptDatabases(const std::vector<AdoptedName>& names);
  Result<void> AdoptUsers(const std::vector<AdoptedName>& names);

  Result<void> RenameDatabase(std::string_view oldName, std::string_view newName);
  Result<void> DeleteDatabase(std::string_view name);
  Result<void> DeleteUser(std::string_view username);

 private:
  DB& db_;
};

// One temporary phpMyAdmin database user.
struct SignOnRow {
  std::string ID;
  std::string DBUser;
};

class PMASessionStore {
 public:
  explicit PMASessionStore(DB& db) : db_(db) {}

  // A row for a temporary user of an account, expiring at `expiresAt` (Unix seconds). The
  // password column is always written empty: no password is stored.
  Result<void> Insert(std::string_view dbUser, std::string_view accountID, std::int64_t expiresAt);
  // Rows whose expiry, compared as a number, lies before `nowUnix` (a row expiring now stays).
  Result<std::vector<SignOnRow>> ExpiredBefore(std::int64_t nowUnix);
  // Every row of one account, the one expiring first first.
  Result<std::vector<SignOnRow>> OfAccount(std::string_view accountID);
  Result<void> Delete(std::string_view id);

 private:
  DB& db_;
};

}  // namespace korvel::database
