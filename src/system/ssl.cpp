#include "system/ssl.h"

#include <fmt/format.h>

#include <algorithm>

namespace korvel::system {

IssueSSLOutcome IssueSSLCommand(database::DB& db, const config::Config& /*cfg*/, std::string_view domain) {
  std::string name(domain);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  auto row = db.queryRow("SELECT d.id FROM domains d JOIN accounts a ON a.id = d.account_id WHERE d.name = ?", name);
  if (!row || !*row) return {"", Error(ErrorKind::NotFound, fmt::format("domain {} is not in the panel", domain))};
  // Issuing needs the site-certificate operations, which this build does not have yet.
  return {"", Error(ErrorKind::Internal, "certificate issuing is not available in this build")};
}

}  // namespace korvel::system
