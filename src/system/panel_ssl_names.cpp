// The names the panel answers under, which no account's site may take.
#include <string>
#include <string_view>
#include <vector>

#include "common/escape.h"
#include "system/files.h"
#include "system/host_name.h"
#include "system/nginx.h"
#include "system/panel_ssl.h"

namespace korvel::system {
namespace {

void panelNamesAdd(std::vector<std::string>& names, std::string_view raw) {
  const std::string name = NormalizePanelHostname(raw);
  // An address in dotted form is no name a site could take.
  const std::string_view last = std::string_view(name).substr(name.rfind('.') + 1);
  const bool address = last.find_first_not_of("0123456789") == std::string_view::npos;
  if (address || !ValidDomain(name)) return;
  for (const std::string& known : names) {
    if (known == name) return;
  }
  names.push_back(name);
}

// The host of an origin such as "https://panel.example.com:8443/"; "" when it has no scheme.
std::string_view panelNamesOriginHost(std::string_view origin) {
  const std::size_t scheme = origin.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = origin.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  return rest.substr(0, rest.find(':'));
}

// The host name of the panel's ACME block: its "server_name <name>;" line.
void panelNamesFromAcmeBlock(std::vector<std::string>& names, const std::string& nginxDir) {
  const Result<std::optional<std::string>> read = readServiceFile(nginxDir + "/" + std::string(kPanelAcmeBlockFile));
  if (!read || !*read) return;
  constexpr std::string_view kDirective = "server_name ";
  for (std::string_view rest = **read; !rest.empty();) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = text::trimAsciiSpace(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.starts_with(kDirective) || !line.ends_with(';')) continue;
    std::string_view value = line.substr(kDirective.size());
    value.remove_suffix(1);
    panelNamesAdd(names, value);
  }
}

}  // namespace

std::vector<std::string> PanelHostNames(const config::Config& cfg) {
  std::vector<std::string> names;
  panelNamesAdd(names, HostName());
  panelNamesAdd(names, cfg.Host);
  panelNamesAdd(names, panelNamesOriginHost(cfg.FrontendURL));
  if (!cfg.TLSCert.empty()) {
    if (Result<PanelCertInfo> cert = ReadPanelCertInfo(cfg.TLSCert)) {
      panelNamesAdd(names, cert->Subject);
      for (const std::string& name : cert->Names.value_or(std::vector<std::string>{})) panelNamesAdd(names, name);
    }
  }
  panelNamesFromAcmeBlock(names, cfg.NginxConfigDir);
  return names;
}

bool IsPanelHostName(std::string_view domain, const std::vector<std::string>& panelNames) {
  for (const std::string& name : panelNames) {
    // A site answers for its "www." twin as well.
    if (domain == name || "www." + std::string(domain) == name) return true;
    if (domain.size() > name.size() && domain.ends_with(name) && domain[domain.size() - name.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

Result<void> RefusePanelHostName(std::string_view domain, const config::Config& cfg) {
  if (IsPanelHostName(domain, PanelHostNames(cfg))) return forbidden("This name is reserved for the panel itself");
  return {};
}

}  // namespace korvel::system
