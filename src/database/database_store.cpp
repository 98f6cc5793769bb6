/*
 * Keeps the panel's own records of database objects and phpMyAdmin sign-ons, one SQL statement per
 * operation. These methods touch rows in the panel's SQLite file and send nothing to a MariaDB
 * server. Reads and single writes each borrow a pooled connection through db_, while the two adopt
 * methods group their inserts in one transaction. Query rows pass through small converters into
 * plain structs or strings, and TRY hands a failure straight back to the caller.
 */
#include "database/database_store.h"

#include "database/uuid.h"

namespace korvel::database {
namespace {

// The id column is fixed but the name column differs per table ("name" or "username"), so
// nameColumn must match a column the query selected.
std::vector<DBObjectRow> dbObjectRows(const std::vector<Row>& rows, std::string_view nameColumn) {
  std::vector<DBObjectRow> out;
  out.reserve(rows.size());
  for (const Row& r : rows) out.push_back({r.text("id"), r.text(nameColumn)});
  return out;
}

// Reads by position, so the name must be the first selected column.
std::vector<std::string> dbObjectNames(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const Row& r : rows) out.push_back(r.text(0));
  return out;
}

std::vector<SignOnRow> signOnRows(const std::vector<Row>& rows) {
  std::vector<SignOnRow> out;
  out.reserve(rows.size());
  for (const Row& r : rows) out.push_back({r.text("id"), r.text("db_user")});
  return out;
}

}  // namespace

// Both branches sort in SQL. An empty accountID drops the filter instead of matching rows whose
// account_id is empty.
Result<std::vector<DBObjectRow>> DatabaseStore::Databases(std::string_view accountID) {
  if (accountID.empty())
    return dbObjectRows(TRY(db_.query("SELECT id, name FROM databases ORDER BY name ASC")), "name");
  return dbObjectRows(
      TRY(db_.query("SELECT id, name FROM databases WHERE account_id = ? ORDER BY name ASC", accountID)), "name");
}

Result<std::vector<DBObjectRow>> DatabaseStore::Users(std::string_view accountID) {
  if (accountID.empty()) {
    return dbObjectRows(TRY(db_.query("SELECT id, username FROM database_users ORDER BY username ASC")), "username");
  }
  return dbObjectRows(
      TRY(db_.query("SELECT id, username FROM database_users WHERE account_id = ? ORDER BY username ASC", accountID)),
      "username");
}

Result<std::vector<std::string>> DatabaseStore::AllDatabaseNames() {
  return dbObjectNames(TRY(db_.query("SELECT name FROM databases")));
}

Result<std::vector<std::string>> DatabaseStore::AllUserNames() {
  return dbObjectNames(TRY(db_.query("SELECT username FROM database_users")));
}

Result<bool> DatabaseStore::DatabaseRecorded(std::string_view name) {
  const std::optional<Row> row = TRY(db_.queryRow("SELECT COUNT(*) AS n FROM databases WHERE name = ?", name));
  // COUNT(*) yields a row even when nothing matches, so the answer rests on n; testing row first
  // only guards the dereference.
  return row && row->int64("n") > 0;
}

Result<bool> DatabaseStore::UserRecorded(std::string_view username) {
  const std::optional<Row> row =
      TRY(db_.queryRow("SELECT COUNT(*) AS n FROM database_users WHERE username = ?", username));
  return row && row->int64("n") > 0;
}

Result<std::optional<FoundDatabase>> DatabaseStore::FindDatabase(std::string_view key, std::string_view accountID) {
  std::optional<Row> row;
  if (accountID.empty()) {
    row = TRY(db_.queryRow("SELECT name, account_id FROM databases WHERE id = ? OR name = ?", key, key));
  } else {
    // The parentheses matter: AND binds tighter than OR, so without them a match on id would
    // ignore the account. The key is passed twice because each "?" takes its own argument, and a
    // count mismatch is an error.
    row = TRY(db_.queryRow("SELECT name, account_id FROM databases WHERE (id = ? OR name = ?) AND account_id = ?", key,
                           key, accountID));
  }
  if (!row) return std::optional<FoundDatabase>();
  return std::optional<FoundDatabase>(FoundDatabase{row->text("name"), row->text("account_id")});
}

Result<std::optional<std::string>> DatabaseStore::FindUser(std::string_view key, std::string_view accountID) {
  std::optional<Row> row;
  if (accountID.empty()) {
    row = TRY(db_.queryRow("SELECT username FROM database_users WHERE id = ? OR username = ?", key, key));
  } else {
    row = TRY(db_.queryRow("SELECT username FROM database_users WHERE (id = ? OR username = ?) AND account_id = ?", key,
                           key, accountID));
  }
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(row->text("username"));
}

// The id is generated here and returned, so the caller can refer to the new row without reading it
// back.
Result<std::string> DatabaseStore::InsertDatabase(std::string_view accountID, std::string_view name) {
  std::string id = newUUID();
  TRY(db_.exec("INSERT INTO databases (id, account_id, name) VALUES (?, ?, ?)", id, accountID, name));
  return id;
}

Result<std::string> DatabaseStore::InsertUser(std::string_view accountID, std::string_view username) {
  std::string id = newUUID();
  TRY(db_.exec("INSERT INTO database_users (id, account_id, username) VALUES (?, ?, ?)", id, accountID, username));
  return id;
}

Result<void> DatabaseStore::AdoptDatabases(const std::vector<AdoptedName>& names) {
  // Returns before a transaction is opened, so an empty list never takes the write lock.
  if (names.empty()) return {};
  return db_.transaction([&](SQLite::Database& tx) -> Result<void> {
    for (const AdoptedName& n : names) {
      // Goes through tx because db_ refuses this thread a second connection during the
      // transaction. OR IGNORE skips a name already taken, also by an earlier entry: with (a1,
      // shop) then (a2, shop), shop stays with a1. Another failure, such as a foreign key
      // violation, rolls back the whole batch.
      TRY(exec(tx, "INSERT OR IGNORE INTO databases (id, account_id, name) VALUES (?, ?, ?)", newUUID(), n.AccountID,
               n.Name));
    }
    return {};
  });
}

Result<void> DatabaseStore::AdoptUsers(const std::vector<AdoptedName>& names) {
  if (names.empty()) return {};
  return db_.transaction([&](SQLite::Database& tx) -> Result<void> {
    for (const AdoptedName& n : names) {
      TRY(exec(tx, "INSERT OR IGNORE INTO database_users (id, account_id, username) VALUES (?, ?, ?)", newUUID(),
               n.AccountID, n.Name));
    }
    return {};
  });
}

// The row keeps its id and account. The changed-row count is dropped, so an unknown oldName still
// succeeds, while a newName already recorded is a Conflict error.
Result<void> DatabaseStore::RenameDatabase(std::string_view oldName, std::string_view newName) {
  TRY(db_.exec("UPDATE databases SET name = ? WHERE name = ?", newName, oldName));
  return {};
}

// Deleting a name that is not recorded also succeeds.
Result<void> DatabaseStore::DeleteDatabase(std::string_view name) {
  TRY(db_.exec("DELETE FROM databases WHERE name = ?", name));
  return {};
}

Result<void> DatabaseStore::DeleteUser(std::string_view username) {
  TRY(db_.exec("DELETE FROM database_users WHERE username = ?", username));
  return {};
}

// --- phpMyAdmin sign-ons ---

Result<void> PMASessionStore::Insert(std::string_view dbUser, std::string_view accountID, std::int64_t expiresAt) {
  // expires_at comes before account_id in the column list, so the arguments are bound in a
  // different order from the method's parameters.
  TRY(db_.exec("INSERT INTO phpmyadmin_sessions (id, db_user, db_pass, expires_at, account_id) VALUES (?, ?, '', ?, ?)",
               newUUID(), dbUser, expiresAt, accountID));
  return {};
}

// The comparison is strict: with nowUnix 1000, an expiry of 999 is returned and 1000 is not. A
// NULL expiry compares as NULL, so that row is left out.
Result<std::vector<SignOnRow>> PMASessionStore::ExpiredBefore(std::int64_t nowUnix) {
  // The column is declared as a date-time but holds Unix seconds: compared as a number, so that
  // a value stored as text still sorts by its magnitude.
  return signOnRows(
      TRY(db_.query("SELECT id, db_user FROM phpmyadmin_sessions WHERE CAST(expires_at AS INTEGER) < ?", nowUnix)));
}

// Expired rows are included. The cast puts a stored text "999" before "1000", which plain text
// order would reverse.
Result<std::vector<SignOnRow>> PMASessionStore::OfAccount(std::string_view accountID) {
  return signOnRows(TRY(db_.query(
      "SELECT id, db_user FROM phpmyadmin_sessions WHERE account_id = ? ORDER BY CAST(expires_at AS INTEGER) ASC",
      accountID)));
}

// Takes the row id, not the database user's name, and removes just this row; an unknown id is no
// error.
Result<void> PMASessionStore::Delete(std::string_view id) {
  TRY(db_.exec("DELETE FROM phpmyadmin_sessions WHERE id = ?", id));
  return {};
}

}  // namespace korvel::database
