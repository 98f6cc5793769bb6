#include "system/ssl.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "common/escape.h"
#include "common/log.h"
#include "database/domain_store.h"
#include "system/host_form.h"
#include "system/nginx.h"
#include "system/process.h"
#include "system/service_settings.h"

namespace korvel::system {
namespace {

ServiceSettings<CertbotSettings>& certbotSettingsHolder() {
  static ServiceSettings<CertbotSettings> holder;
  return holder;
}

// certbot keeps a certificate's lineage as a folder of its name in the store; a link planted
// there is not certbot's.
bool hasCertLineage(std::string_view domain) {
  const std::string lineage = fmt::format("{}/{}", nginxSettings().certStoreDir, domain);
  struct stat info {};
  return ::lstat(lineage.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string certbotFailure(const ProcessResult& r) {
  std::string text(r.output);
  std::size_t end = text.find_last_not_of(" \t\r\n");
  text.erase(end == std::string::npos ? 0 : end + 1);
  if (text.empty() || r.timedOut || r.exitCode < 0) return r.errorMessage();
  return text;
}

}  // namespace

void DeleteCertificate(std::string_view domain) {
  if (devMode()) return;
  // The name becomes a path below the store and an argument of certbot.
  if (!ValidDomain(domain) || !hasCertLineage(domain)) return;
  CertbotSettings s = certbotSettings();
  Command c;
  c.program = s.program;
  c.args = {"delete", "--cert-name", std::string(domain), "--non-interactive"};
  c.timeout = s.deleteTimeout;
  ProcessResult r = runProcess(c);
  if (!r.ok()) log::printf("Warning: delete certificate of {}: {}", domain, certbotFailure(r));
}

CertbotSettings certbotSettings() { return certbotSettingsHolder().get(); }

void setCertbotSettings(CertbotSettings settings) { certbotSettingsHolder().set(std::move(settings)); }

IssueSSLOutcome IssueSSLCommand(database::DB& db, const config::Config& /*cfg*/, std::string_view domain) {
  const std::string name = text::asciiLower(domain);
  auto found = database::DomainStore(db).FindIDByName(name);
  if (!found) return {"", found.error()};
  if (!*found) return {"", Error(ErrorKind::NotFound, fmt::format("domain {} is not in the panel", domain))};
  // Issuing needs the site-certificate operations, which this build does not have yet.
  return {"", Error(ErrorKind::Internal, "certificate issuing is not available in this build")};
}

}  // namespace korvel::system
