// The panel_settings table: key/value settings that override parts of the configuration once
// written. DB::GetSetting and DB::SetSetting read and write through this store.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "database/db.h"

namespace korvel::database {

class SettingsStore {
 public:
  explicit SettingsStore(DB& db) : db_(db) {}

  // Nothing when the key has no value.
  Result<std::optional<std::string>> Get(std::string_view key);
  // Inserts or replaces.
  Result<void> Set(std::string_view key, std::string_view value);

 private:
  DB& db_;
};

}  // namespace korvel::database
