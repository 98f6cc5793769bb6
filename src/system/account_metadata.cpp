/*
 * Both calls do no work: building returns an internal error whatever the arguments, and stripping
 * leaves the document as it was passed.
 */
#include "system/account_metadata.h"

#include <nlohmann/json.hpp>

#include "database/db.h"

namespace korvel::system {

Result<std::string> buildMetadata(database::DB& /*db*/, std::string_view /*accountID*/, std::string_view /*username*/,
                                  const std::vector<std::string>& /*databases*/) {
  return internal("account metadata is not available yet");
}

void stripSecrets(nlohmann::json& /*document*/) {}

}  // namespace korvel::system
