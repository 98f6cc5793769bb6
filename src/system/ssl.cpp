#include "system/ssl.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/escape.h"
#include "database/domain_store.h"

namespace korvel::system {

IssueSSLOutcome IssueSSLCommand(database::DB& db, const config::Config& /*cfg*/, std::string_view domain) {
  const std::string name = text::asciiLower(domain);
  auto found = database::DomainStore(db).FindIDByName(name);
  if (!found) return {"", found.error()};
  if (!*found) return {"", Error(ErrorKind::NotFound, fmt::format("domain {} is not in the panel", domain))};
  // Issuing needs the site-certificate operations, which this build does not have yet.
  return {"", Error(ErrorKind::Internal, "certificate issuing is not available in this build")};
}

}  // namespace korvel::system
