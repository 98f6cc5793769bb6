// The panel's own certificate: a reloader that serves the pair from TLSCert/TLSKey to every TLS
// handshake and picks up new files as soon as they change on disk, and the request that obtains
// a certificate for a host name of the panel through certbot and installs it over those files.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "config/config.h"

typedef struct ssl_st SSL;

namespace korvel::system {

// A parsed certificate chain and its private key (OpenSSL objects, freed with the last copy).
struct CertificatePair;

class CertReloader {
 public:
  // Installs the current pair on a connection during its handshake. Never fails on account of
  // the files: a pair that cannot be reloaded is logged and the last good one is served.
  bool GetCertificate(SSL* connection);

  // Reloads when either file's modification time changed (or always, with force).
  Result<void> reload(bool force);

  ~CertReloader();
  CertReloader(const CertReloader&) = delete;
  CertReloader& operator=(const CertReloader&) = delete;

 private:
  friend Result<std::unique_ptr<CertReloader>> NewCertReloader(std::string certPath, std::string keyPath);
  CertReloader(std::string certPath, std::string keyPath);

  std::string certPath_;
  std::string keyPath_;
  // Handshakes share it to compare the files' times and take the pair; a reload holds it alone.
  std::shared_mutex mu_;
  std::shared_ptr<const CertificatePair> cert_;
  timespec modCert_{};
  timespec modKey_{};
};

// Builds the reloader and loads the pair once; a pair that cannot be loaded fails it.
Result<std::unique_ptr<CertReloader>> NewCertReloader(std::string certPath, std::string keyPath);

// What the browser interface is told about the panel certificate.
struct PanelCertInfo {
  std::string Subject;                            // the subject's common name
  std::optional<std::vector<std::string>> Names;  // DNS names; nothing when it lists none
  std::string Issuer;                             // RFC 2253 text
  std::chrono::system_clock::time_point NotAfter;
  std::int64_t DaysLeft = 0;  // whole days (hours / 24, toward zero), negative once expired
  bool SelfSigned = false;    // issuer text equals subject text
};

// Reads the first PEM block of the file, which must be a certificate ("no PEM certificate found").
Result<PanelCertInfo> ReadPanelCertInfo(const std::string& certPath,
                                        std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Trimmed, one trailing "." dropped, lower case.
std::string NormalizePanelHostname(std::string_view hostname);

// The host's fixed places and programs of a certificate request. Start-up leaves the defaults;
// tests point the root at a temporary folder and replace the programs. Set before other threads use them.
struct PanelSSLHost {
  std::string root = "/";  // prefix of the ACME webroot, the certificate store and the hook folder
  std::function<Result<void>(std::string_view webroot, std::string_view email, const std::vector<std::string>& names)>
      runCertbot;                             // default: certbot's webroot method
  std::function<Result<void>()> reloadNginx;  // default: ReloadNginx
  // default: enable and start certbot's renewal timer where systemd runs (elsewhere cron renews);
  // the outcome is ignored
  std::function<void()> enableRenewTimer;
};
PanelSSLHost panelSSLHost();
void setPanelSSLHost(PanelSSLHost host);

// Where the panel's ACME challenges, certbot's pairs and its deploy hooks live under the root.
std::string PanelAcmeWebroot();
std::string PanelCertStore();
std::string PanelDeployHookDir();
inline constexpr std::string_view kPanelAcmeBlockFile = "00-korvel-panel-acme.conf";
inline constexpr std::string_view kPanelDeployHook = "korvel-panel.sh";

// Obtains a certificate for the panel's host name and installs it over certPath and keyPath,
// leaving a deploy hook that repeats the installation on every renewal. One request at a time.
Result<void> IssuePanelSSL(std::string_view hostname, std::string_view email, const std::string& certPath,
                           const std::string& keyPath, const std::string& nginxDir);

// Checks that the new pair belongs together, then replaces the key (0600) and the chain (0644).
Result<void> InstallPanelCert(const std::string& newChainPath, const std::string& newKeyPath,
                              const std::string& certPath, const std::string& keyPath);

// Replaces path with data through a temporary ".korvel-*" file in its folder, created 0600 and
// given the mode before the rename.
Result<void> atomicWrite(const std::string& path, std::string_view data, mode_t mode);

// The certbot deploy hook that copies a renewed pair of the host name over the panel's files
// and reloads nginx through the service manager this host runs.
Result<void> writePanelDeployHook(std::string_view hostname, const std::string& certPath, const std::string& keyPath);
std::string PanelDeployHookScript(std::string_view hostname, const std::string& certPath, const std::string& keyPath);
std::string PanelAcmeBlock(std::string_view hostname, std::string_view webroot);

// --- The panel's own names ---

// The names under which the panel itself answers, each lower case and a valid domain: the host's
// own name, TERVANE_HOST and the front-end origin's host when they are names, the DNS names and
// common name of the certificate the panel serves (wildcard entries left out), and the host name
// of the panel's last certificate request (its ACME block in the nginx directory). Files that
// cannot be read add nothing.
std::vector<std::string> PanelHostNames(const config::Config& cfg);

// True when the domain, or the "www." twin its site also answers for, is one of the names or lies
// under one.
bool IsPanelHostName(std::string_view domain, const std::vector<std::string>& panelNames);

// Refuses, for every path that gives an account a domain, a name of the panel or one under it: a
// site of that name would answer the panel's address with an account's code, read the cookies
// the browser sends there, and claim the panel's certificate lineage. Forbidden "This name is
// reserved for the panel itself".
Result<void> RefusePanelHostName(std::string_view domain, const config::Config& cfg);

}  // namespace korvel::system
