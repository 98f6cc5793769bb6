// Which of certbot's lineages the panel obtained for a hosted site, told by certbot's own record:
// the renewal file of the lineage, which keeps the challenge hook of the issue for renewals.
#include <fmt/format.h>

#include <string>
#include <string_view>

#include "system/files.h"
#include "system/nginx.h"
#include "system/safety.h"
#include "system/ssl.h"

namespace korvel::system {
namespace {

// certbot's configuration folder holds live/ (the store) and renewal/ side by side.
std::string sslLineageRenewalFile(std::string_view lineage) {
  return CleanPath(fmt::format("{}/../renewal/{}.conf", nginxSettings().certStoreDir, lineage));
}

// The value of the renewal file's manual_auth_hook line; "" when there is none.
std::string sslLineageAuthHook(std::string_view conf) {
  constexpr std::string_view kKey = "manual_auth_hook";
  while (!conf.empty()) {
    const std::size_t end = conf.find('\n');
    std::string_view line = conf.substr(0, end);
    conf = end == std::string_view::npos ? std::string_view() : conf.substr(end + 1);
    if (!line.starts_with(kKey)) continue;
    line.remove_prefix(kKey.size());
    const std::size_t equals = line.find_first_not_of(" \t");
    if (equals == std::string_view::npos || line[equals] != '=') continue;
    return std::string(line.substr(equals + 1));
  }
  return {};
}

}  // namespace

bool SiteLineageIssued(std::string_view lineage, std::string_view username) {
  if (!ValidDomain(lineage) || (!username.empty() && !CheckUsername(username))) return false;
  const Result<std::optional<std::string>> read = readServiceFile(sslLineageRenewalFile(lineage));
  if (!read) return false;
  const std::optional<std::string>& renewal = *read;
  if (!renewal) return false;
  const std::string hook = sslLineageAuthHook(*renewal);
  // The hook's arguments are the home base, the user and the webroot, each quoted for the shell;
  // user names and the folders of accounts hold no quote, so one account's hook never reads as
  // another's.
  const std::string marker = fmt::format(" {} auth '", kChallengeHookWord);
  const std::size_t at = hook.find(marker);
  if (at == std::string::npos) return false;
  if (username.empty()) return true;
  const std::size_t homeEnd = hook.find("' ", at + marker.size());
  return homeEnd != std::string::npos &&
         std::string_view(hook).substr(homeEnd + 2).starts_with(ShellQuote(username) + " ");
}

}  // namespace korvel::system
