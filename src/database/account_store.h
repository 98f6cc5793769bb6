// The accounts table: hosting accounts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "database/db.h"

namespace korvel::database {

class AccountStore {
 public:
  explicit AccountStore(DB& db) : db_(db) {}

  // "active", "suspended", "terminated" or "pending"; nothing when there is no such account.
  Result<std::optional<std::string>> Status(std::string_view id);
  // The id of the account with this user name; nothing when there is none.
  Result<std::optional<std::string>> FindIDByUsername(std::string_view username);

 private:
  DB& db_;
};

}  // namespace korvel::database
