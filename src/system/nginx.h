// The nginx virtual hosts of the hosted sites: the domain-name rule, the site template, and the
// operations that store, remove and activate a site's file. On a Linux host every change is
// checked by nginx and made live before the operation reports success; a change nginx refuses
// leaves the previous site serving.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "system/files.h"

namespace korvel::system {

// --- Pure rules ---

// 3 to 253 bytes with a dot, no leading, trailing or double dot; labels of 1 to 63 of a-z, 0-9
// and "-", neither beginning nor ending with "-". Callers lower-case first.
bool ValidDomain(std::string_view name);

// True for a name that must not get a "www." twin: more than two labels, except a registrable
// name under one of the two-level public suffixes (shop.co.uk).
bool IsSubdomain(std::string_view name);

// The "www." twin rule: the domain alone, or the domain, a blank and "www." with the domain.
std::string ServerNamesFor(std::string_view domain);

// The account that owns a document root: the first element below the home base, which must pass
// CheckUsername. "document root %s is not under %s" when the root lies outside the homes.
Result<std::string> UsernameFromDocRoot(std::string_view documentRoot);

// True when a document root may be written into a virtual host: printable ASCII from a short
// allow list (letters, digits, / . _ - + @ ~ , =) and no "." or ".." element. Everything else
// (blanks, quotes, \ ; { } $ #, controls, NUL) could end a directive or start a new one.
bool SafeDocumentRoot(std::string_view documentRoot);

// A site certificate: fullchain.pem and privkey.pem of one folder of the certificate store.
struct CertPaths {
  std::string cert;
  std::string key;
};
// The pair of the domain, else of "www." + domain; the first name with both files wins. Only
// lineages the panel obtained for a site count (SiteLineageIssued, of the account when a username
// is given): the panel's own certificate and those made by hand are never a site's.
std::optional<CertPaths> findCert(std::string_view domain, std::string_view username = {});

// The folder of the account's site logs ("/var/log/korvel/<username>").
std::string SiteLogDir(std::string_view username);

// Makes the log folder of a site's owner, or puts an existing one right: root's, 0750, with the
// account's own group, so the account reads its own logs and no other account can (the base
// folder stays 0755 root). Set up through its own descriptor, opened without following a link,
// so a link at its name cannot hand the ownership elsewhere. nginx -t opens the log files and
// refuses a site whose folder is missing. A root outside the homes needs only the base folder.
Result<void> EnsureSiteLogDir(std::string_view documentRoot);

// The site's regular virtual host. Fails with "invalid domain %q", "document root contains
// unsupported characters" or the PHP socket's error; nothing is written.
Result<std::string> RenderVhost(std::string_view domain, std::string_view documentRoot, std::string_view phpVersion);

// The virtual host of a suspended site: 503 for every request. No name check; ApplyVhost refuses
// a bad name before anything is written.
std::string SuspendedVhost(std::string_view domain);

// --- Host operations ---

// RenderVhost, then (with the site's log folder in place) ApplyVhost.
Result<void> WriteNginxConfig(std::string_view domain, std::string_view documentRoot, std::string_view nginxDir,
                              std::string_view phpVersion);

// Stores a finished text as the domain's file (mode 0644) and makes it live; "invalid domain %q"
// for a bad name. When nginx refuses the configuration or the reload fails, the previous file is
// put back and the error carries nginx's message. Development form: prints "[MOCK] Writing Nginx
// config to: <path>" and writes the file under ./data/nginx.
Result<void> ApplyVhost(std::string_view domain, std::string_view text, std::string_view nginxDir);

// Deletes the domain's file and makes that live; a missing file is success.
Result<void> RemoveNginxConfig(std::string_view domain, std::string_view nginxDir);

// Whether the domain's file exists. No name check.
bool VhostExists(std::string_view domain, std::string_view nginxDir);

// Makes the running nginx load its configuration; the error text says why it did not.
// Development form: prints "[MOCK] Reloading Nginx service".
Result<void> ReloadNginx();

// The domain's file: "<domain>.conf" in nginxDir; under ./data/nginx (created, 0755) in the
// development form.
std::string vhostPath(std::string_view nginxDir, std::string_view domain);

// Log rotation for the site logs of exactly these accounts (names CheckUsername refuses are
// skipped). Development form: nothing.
Result<void> SetupLogRotation(const std::vector<std::string>& usernames);

// --- Settings ---

// Process-wide settings of the nginx operations. Start-up leaves the defaults; integration tests
// aim them at a temporary prefix. Set them before other threads use the operations.
struct NginxSettings {
  std::string binary = "nginx";
  // Put after the binary on every call ("-c", conf, "-p", prefix, ...); empty on a real host.
  std::vector<std::string> args;
  // Makes the running server load its configuration; empty: the host's service manager reloads
  // the nginx service (systemctl reload nginx, or service nginx reload without systemd).
  std::vector<std::string> reloadCommand;
  // The running master's pid file, and how long a reload may take until only workers with the
  // new configuration take connections.
  std::string pidFile = "/run/nginx.pid";
  std::chrono::milliseconds reloadWait{std::chrono::seconds(30)};
  // Ports the template listens on.
  int httpPort = 80;
  int httpsPort = 443;
  // The certificate store ("<dir>/<name>/fullchain.pem").
  std::string certStoreDir = "/etc/letsencrypt/live";
  // Base of SiteLogDir.
  std::string siteLogBase = "/var/log/korvel";
  // The logrotate file of the site logs.
  std::string logRotateFile = "/etc/logrotate.d/korvel-sites";
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
};
NginxSettings nginxSettings();
void setNginxSettings(NginxSettings settings);

}  // namespace korvel::system
