/*
 * Opens the panel's database file from the test process, inserts rows with plain SQL or the backup
 * store, and reads back counts and audit entries. The insert helpers use ASSERT_TRUE, which leaves
 * only the helper itself: the calling test goes on unless it checks for a fatal failure. The
 * helpers that return a value throw, record a failure or return a marker value instead. totpCode()
 * stands apart and asks an external program.
 */
#include "support/panel_db.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "database/backup_store.h"

namespace korvel::testing {

std::unique_ptr<database::DB> openPanelDb(const PanelProcess& panel) {
  auto db = database::DB::New((panel.dataDir() / "tervane.db").string());
  if (!db) throw std::runtime_error("cannot open the panel database: " + db.error().message());
  return std::move(*db);
}

// A missing file gives an empty password, not an error.
std::string initialAdminPassword(const PanelProcess& panel) {
  std::ifstream in(panel.dataDir() / "initial_admin_password");
  std::string password;
  std::getline(in, password);
  return password;
}

void addLocalDestination(database::DB& db, const std::string& id, const std::string& folder) {
  database::BackupDestinationRow row;
  row.ID = id;
  row.Name = "local";
  row.Kind = "local";
  // For this destination the folder travels in RemotePath; fields not set here keep the row's
  // defaults.
  row.RemotePath = folder;
  auto added = database::BackupStore(db).InsertDestination(row);
  ASSERT_TRUE(added) << added.error().message();
}

void addAccount(database::DB& db, const std::string& id, const std::string& status) {
  // The account refers to this package, so it goes in first. OR IGNORE lets further calls share
  // the same one.
  ASSERT_TRUE(db.exec("INSERT OR IGNORE INTO packages (id, name) VALUES ('pkg', 'pkg')"));
  ASSERT_TRUE(
      db.exec("INSERT INTO accounts (id, username, email, domain, package_id, status) "
              "VALUES (?, ?, ?, ?, 'pkg', ?)",
              id, id, id + "@example.test", id + ".example.test", status));
}

void addUser(database::DB& db, const std::string& id, const std::string& username, const std::string& role,
             const std::string& passwordHash, const std::string& accountId, const std::string& totpSecret) {
  auto orNull = [](const std::string& text) { return text.empty() ? std::nullopt : std::optional<std::string>(text); };
  // totp_enabled follows from the secret, 0 when it is empty; unlike account_id, an empty secret
  // is stored as empty text, not NULL.
  ASSERT_TRUE(
      db.exec("INSERT INTO users (id, username, email, password_hash, role, account_id, totp_enabled, "
              "totp_secret) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
              id, username, id + "@example.test", passwordHash, role, orNull(accountId), totpSecret.empty() ? 0 : 1,
              totpSecret));
}

std::int64_t countRows(database::DB& db, std::string_view sql) {
  auto row = db.queryRow(sql);
  // A failed query and one without a row both give -1, which no COUNT returns. The number is read
  // from the first column.
  if (!row || !*row) return -1;
  return (*row)->int64(0);
}

std::vector<AuditRow> auditRows(database::DB& db, std::string_view action) {
  std::vector<AuditRow> out;
  auto rows = db.query(
      "SELECT COALESCE(user_id,''), action, COALESCE(target_type,''), COALESCE(details,'') FROM audit_logs "
      "WHERE action = ? ORDER BY rowid",
      action);
  // ASSERT_TRUE cannot be used in a function that returns a value, so the failure is recorded here
  // and an empty list returned.
  EXPECT_TRUE(rows);
  if (!rows) return out;
  for (const auto& row : *rows) out.push_back({row.text(0), row.text(1), row.text(2), row.text(3)});
  return out;
}

std::string totpCode(const std::string& secret, std::chrono::seconds offset) {
  // oathtool takes the time as "@" and Unix seconds. With its default step of 30 seconds, an
  // offset of -30 gives the code before the current one.
  const auto at =
      std::chrono::duration_cast<std::chrono::seconds>((std::chrono::system_clock::now() + offset).time_since_epoch())
          .count();
  // The secret is base32 (A-Z, 2-7): nothing in it the shell would read.
  const std::string command = "oathtool --totp -b -N @" + std::to_string(at) + " " + secret;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run oathtool");
  std::string out;
  char buffer[64];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  // The pipe has been read to its end by now. A non-zero result covers a missing program too; out
  // holds only standard output.
  if (::pclose(pipe) != 0) throw std::runtime_error("oathtool failed: " + out);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace korvel::testing
