// The domains table: the sites of the hosting accounts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "database/db.h"

namespace korvel::database {

class DomainStore {
 public:
  explicit DomainStore(DB& db) : db_(db) {}

  // The id of the domain with this exact name whose account exists; nothing when there is none.
  Result<std::optional<std::string>> FindIDByName(std::string_view name);

 private:
  DB& db_;
};

}  // namespace korvel::database
