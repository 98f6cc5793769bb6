/*
 * Keeps the state of PHP installer runs in php_installs, with the status text acting as a lock.
 * ClaimInstall takes a version, Put can then store the outcome for Find to read, and
 * FailInterrupted releases claims left by a process that ended. While a row says 'installing',
 * further claims on that version are turned away.
 */
#include "database/php_install_store.h"

namespace korvel::database {

Result<std::optional<PHPInstallRow>> PHPInstallStore::Find(std::string_view version) {
  const std::optional<Row> row =
      TRY(db_.queryRow("SELECT status, log_error, updated_at FROM php_installs WHERE version = ?", version));
  if (!row || row->isNull("log_error")) return std::optional<PHPInstallRow>();
  std::optional<TimePoint> at = row->time("updated_at");
  if (!at) return std::optional<PHPInstallRow>();
  return std::optional<PHPInstallRow>(PHPInstallRow{row->text("status"), row->text("log_error"), *at});
}

Result<void> PHPInstallStore::Put(std::string_view version, std::string_view status, std::string_view logError,
                                  TimePoint at) {
  TRY(db_.exec("INSERT OR REPLACE INTO php_installs (version, status, log_error, updated_at) VALUES (?, ?, ?, ?)",
               version, status, logError, at));
  return {};
}

Result<std::optional<std::string>> PHPInstallStore::ClaimInstall(std::string_view version, TimePoint at) {
  // A blocked conflict updates nothing, so the change count tells the outcome: a row with status
  // 'failed' gives 1 and an empty result, one with 'installed' gives 0 and its status is read
  // below. Writing '' and not NULL to log_error keeps a claimed row visible to Find.
  const int changed =
      TRY(db_.exec("INSERT INTO php_installs (version, status, log_error, updated_at) VALUES (?, 'installing', '', ?)\n"
                   "  ON CONFLICT(version) DO UPDATE SET status = excluded.status, log_error = excluded.log_error,\n"
                   "    updated_at = excluded.updated_at\n"
                   "  WHERE php_installs.status NOT IN ('installed', 'installing')",
                   version, at));
  if (changed > 0) return std::optional<std::string>();
  const std::optional<Row> row = TRY(db_.queryRow("SELECT status FROM php_installs WHERE version = ?", version));
  // The row that blocked the claim cannot vanish between the statements in this process (no code
  // deletes rows), so an absent row only means someone removed it by hand: report it as taken.
  return std::optional<std::string>(row ? row->text("status") : std::string("installing"));
}

// Matches every 'installing' row and cannot tell a live installer from a dead one, so it must run
// before this process makes its first claim.
Result<int> PHPInstallStore::FailInterrupted(std::string_view status, std::string_view logError, TimePoint at) {
  return db_.exec("UPDATE php_installs SET status = ?, log_error = ?, updated_at = ? WHERE status = 'installing'",
                  status, logError, at);
}

}  // namespace korvel::database
