// Certificates of the hosted sites (Let's Encrypt through certbot) and their status.
#pragma once

#include <chrono>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "config/config.h"
#include "database/db.h"

namespace korvel::system {

// The outcome of the issue-ssl command: the certificate status found afterwards ("active",
// "expired", "none"; empty when the domain is unknown) and the error of the issue, if any. The
// status is worth showing even when the issue failed.
struct IssueSSLOutcome {
  std::string status;
  std::optional<Error> error;
};

// A site certificate's status: "none", "active" or "expired", with the certificate's end of
// validity when one could be read.
struct CertState {
  std::string status;
  std::optional<std::chrono::system_clock::time_point> notAfter;

  friend bool operator==(const CertState&, const CertState&) = default;
};

// The status of the domain's certificate as its virtual host in nginxDir serves it: "active" only
// when the certificate is valid now for the name and the site's file names its chain file.
CertState CertStatus(std::string_view domain, std::string_view nginxDir);
// A certificate's validity time (UTC parts); one past what the clock holds (self-made
// certificates often end in 9999) is the clock's last instant, not an overflow.
std::chrono::system_clock::time_point CertificateTime(const std::tm& parts);

// The status of one certificate file for a host name at a time: the first PEM block of the file
// (whatever its type) read as an X.509 certificate, matched against its DNS names only (the
// subject's common name is not consulted), then its validity window.
CertState certFileStatus(const std::string& certPath, std::string_view domain,
                         std::chrono::system_clock::time_point now);

// Runs certbot once for the names with its webroot method ("certbot failed for <names>: <the
// last 1500 bytes of its output>"). The e-mail address is passed when it is a valid one. Only for
// webroots that no account controls: certbot writes there as root.
Result<void> certbot(std::string_view webroot, std::string_view email, const std::vector<std::string>& names);

// Obtains the site's certificate and rewrites its virtual host to serve it.
Result<void> IssueCertbotSSL(std::string_view domain, std::string_view documentRoot, std::string_view email,
                             std::string_view nginxDir, std::string_view phpVersion);

// Removes the domain's certificate from the host (certbot's lineage of that name), when the panel
// obtained it for a site (SiteLineageIssued; of that account when a username is given): the
// panel's own lineage and lineages the administrator made by hand stay. Callers go on whatever
// happens: a failure is logged as a "Warning: " line. Development form: nothing.
void DeleteCertificate(std::string_view domain, std::string_view username = {});

// Whether certbot's lineage of this name was obtained by the panel for a site of the account
// (any account when the username is empty). certbot keeps, in the lineage's renewal file beside
// the store, the challenge hook the panel handed it, and that hook names the account whose user
// places the token: a lineage without it is the panel's own certificate or one made by hand,
// never a site's. Only names ValidDomain accepts; the renewal file is not read through a link.
bool SiteLineageIssued(std::string_view lineage, std::string_view username = {});

// Process-wide settings of the certbot runs: start-up leaves the defaults; tests point the
// program at a stand-in that records its arguments. Set them before other threads use them.
struct CertbotSettings {
  std::string program = "certbot";
  std::chrono::milliseconds deleteTimeout{std::chrono::minutes(2)};
  std::chrono::milliseconds issueTimeout{std::chrono::minutes(10)};
  // The executable certbot calls back as its challenge hook; empty: this very executable.
  std::string hookProgram;
  // Another ACME directory than certbot's own (a local test authority) and the CA bundle that
  // certbot trusts for it; both empty on a real host.
  std::string acmeServer;
  std::string acmeCABundle;
};
CertbotSettings certbotSettings();
void setCertbotSettings(CertbotSettings settings);

// The issue-ssl command: obtains a certificate for a domain of the panel (the name is taken in
// lower case), rewrites its virtual host and stores the status it then has.
IssueSSLOutcome IssueSSLCommand(database::DB& db, const config::Config& cfg, std::string_view domain);

// The hidden command word through which certbot calls back into this executable to place and
// remove an HTTP challenge file inside a site's document root as the account's user:
//   korvel certbot-challenge-hook auth|cleanup <home base> <username> <webroot>
// with CERTBOT_TOKEN (and, for auth, CERTBOT_VALIDATION) in the environment. Nothing when the
// arguments are not that word; otherwise the exit status. Start-up asks before anything else.
inline constexpr std::string_view kChallengeHookWord = "certbot-challenge-hook";
std::optional<int> RunChallengeHook(std::span<const std::string> args);

}  // namespace korvel::system
