/*
 * Reads and upserts single settings by key, and backs the DB convenience methods, which build a
 * short-lived store around the DB itself for each call.
 */
#include "database/settings_store.h"

namespace korvel::database {

Result<std::optional<std::string>> SettingsStore::Get(std::string_view key) {
  const std::optional<Row> row = TRY(db_.queryRow("SELECT value FROM panel_settings WHERE key = ?", key));
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(row->text("value"));
}

Result<void> SettingsStore::Set(std::string_view key, std::string_view value) {
  // The upsert needs a unique key column; excluded.value is the value offered by the insert that
  // met the conflict.
  TRY(
      db_.exec("INSERT INTO panel_settings (key, value, updated_at) VALUES (?, ?, CURRENT_TIMESTAMP)\n"
               "\t\tON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = CURRENT_TIMESTAMP",
               key, value));
  return {};
}

std::optional<std::string> DB::GetSetting(std::string_view key) {
  // Callers fall back to their defaults when the value cannot be read.
  auto value = SettingsStore(*this).Get(key);
  // A read error and an unset key look the same to the caller: both give nullopt.
  if (!value) return std::nullopt;
  return *value;
}

Result<void> DB::SetSetting(std::string_view key, std::string_view value) {
  return SettingsStore(*this).Set(key, value);
}

}  // namespace korvel::database
