// The php_installs table: one row per PHP version the panel installed or found installed, with
// the installer's state ("installing", "installed", or the word of a failed run) and its output.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "database/db.h"

namespace korvel::database {

struct PHPInstallRow {
  std::string Status;
  std::string LogError;
  TimePoint UpdatedAt;
};

class PHPInstallStore {
 public:
  explicit PHPInstallStore(DB& db) : db_(db) {}

  // The version's row; nothing when there is none or when a column cannot be read (a NULL
  // log_error or update time), which callers treat as no row.
  Result<std::optional<PHPInstallRow>> Find(std::string_view version);
  // Writes the version's row whole (inserted or replaced).
  Result<void> Put(std::string_view version, std::string_view status, std::string_view logError, TimePoint at);
  // Marks the version "installing" unless its row already says "installed" or "installing", in
  // one statement, so that of two requests at once only one starts an installer. Nothing when
  // this call claimed it, else the status that stood in the way.
  Result<std::optional<std::string>> ClaimInstall(std::string_view version, TimePoint at);
  // Rows still "installing" from a process that ended before its installer did get status and
  // logError, so that the version can be tried again. The number of rows changed.
  Result<int> FailInterrupted(std::string_view status, std::string_view logError, TimePoint at);

 private:
  DB& db_;
};

}  // namespace korvel::database
