// PHP-FPM on the host: where each PHP version keeps its pools, sockets and service, the socket
// through which an account's sites reach its pool, the account's own PHP folders, and the pool
// files the panel writes for every account and version.
#pragma once

#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace korvel::system {

// The PHP versions that can run beside the host's own ("default"), in the order they are listed.
// The one list of the panel: validators, the installer and the pool code all read this one.
inline constexpr std::array<std::string_view, 6> SupportedPHPVersions = {"7.4", "8.0", "8.1", "8.2", "8.3", "8.4"};

// Where one PHP version's PHP-FPM lives.
struct FpmLayout {
  std::string poolDir;    // folder of the pool files the service includes
  std::string socketDir;  // folder of the pools' sockets
  std::string service;    // the service's name (systemd unit, init script)
  std::string binary;     // its php-fpm, for the configuration test
  // Put in front of the socket's file name where versions share one socket folder (Debian's
  // /run/php), so that two versions' pools of one account never bind the same path.
  std::string socketPrefix;
};

// The layout of a version: empty or "default" is the host's own PHP, a member of
// SupportedPHPVersions one of the side-by-side versions. Anything else fails with
// "unsupported PHP version %q". A version whose Debian pool folder (/etc/php/<v>/fpm/pool.d)
// exists below hostRoot has Debian's layout (sockets in /run/php, service php<v>-fpm, binary
// php-fpm<v>); the host's own Debian version is exactly the layout of "default", so both name the
// same pool file and socket. Any other version has the Remi layout.
Result<FpmLayout> fpmFor(std::string_view version);

// Whether two versions resolve to one PHP-FPM (the same pool folder): on Debian 12 "default" and
// "8.2". Unsupported versions are never the same.
bool SamePHPFPM(std::string_view a, std::string_view b);

// Whether the version's PHP-FPM is on the host (its pool folder exists). The development form
// counts every supported version as present.
bool PHPFPMInstalled(std::string_view version);

// The socket of an account's pool for a version: "korvel-<username>.sock" in the version's socket
// folder (with the layout's socketPrefix in front of the file name). An empty username stands for
// "mock", a name no account may take (IsReservedAccountName), so a site whose owner is unknown
// points at a socket no pool serves.
Result<std::string> PHPSocketFor(std::string_view username, std::string_view version);

// Names an account must not take although CheckUsername accepts them, because the host layout
// already gives them a meaning ("mock" owns the socket of sites without a known owner,
// "phpmyadmin" the pool file and socket of phpMyAdmin's site). The
// account-name chooser treats them as taken.
bool IsReservedAccountName(std::string_view username);

// Creates the account's PHP folders in its home as the account's system user: tmp, tmp/sessions,
// logs, logs/php, logs/crons (mode 0750), then tmp and tmp/sessions become 0700. Stops at the
// first folder it cannot create.
Result<void> EnsureAccountDirs(std::string_view username);

// Takes every PHP-FPM pool of the account out of service (suspend) or puts it back. A suspended
// pool file keeps its text under a name the services do not include. A pool put back is listening
// when this returns.
Result<void> SetPHPPoolsSuspended(std::string_view username, bool suspend);

// The values of one account's pool file.
struct PHPPool {
  std::string username;    // the pool's workers run as this user and its group
  std::string home;        // the account's home, for the PHP folders of EnsureAccountDirs
  std::string socket;      // where the pool listens
  std::string listenUser;  // the web server's user, owner and group of the socket
};

// The pool file's text. The values must already be checked; WritePHPPool does that.
std::string RenderPHPPool(const PHPPool& pool);

// The pool file of an account and version: "korvel-<username>.conf" in the version's pool folder.
Result<std::string> phpPoolPath(std::string_view username, std::string_view version);

// Writes the account's pool for a version (owned by root, mode 0644), checks the service's whole
// configuration, reloads the service and waits until the pool's socket accepts connections (a
// reload returns before a new pool listens). When the check, the reload or the wait fails the
// previous file is put back and the error carries PHP-FPM's message. A version whose pool folder is missing is
// not installed: "PHP %s is not installed". Callers: account creation, a PHP version switch,
// restores. Development form: prints what it would do and writes nothing.
Result<void> WritePHPPool(std::string_view username, std::string_view version);

// Removes the account's pool for a version (also its suspended form) and reloads the service.
// A pool that does not exist counts as removed.
Result<void> RemovePHPPool(std::string_view username, std::string_view version);

// Makes the account's pools exactly those of the given versions (its sites' versions): writes
// the pools of these versions that are installed and removes the pools of every other version
// whose pool file no wanted version shares. Goes on past single failures and returns the first.
Result<void> SyncPHPPools(std::string_view username, const std::vector<std::string>& versions);

// Account deletion: removes the account's pools of every version.
Result<void> RemovePHPPools(std::string_view username);

// A pool the panel runs for itself in a version's PHP-FPM (phpMyAdmin's): writes fileName in the
// version's pool folder like WritePHPPool (check, reload, rollback) and waits for socket.
Result<void> WritePanelPHPPool(std::string_view version, std::string_view fileName, std::string_view text,
                               const std::string& socket);

// The host's own PHP-FPM (the version "default") as its packages lay it out; the folders are
// below PHPFPMSettings::hostRoot. The defaults are the layout of /etc/php-fpm.d, which start-up
// keeps when detectPHPFPMHostLayout finds no other.
struct HostPHPFPM {
  std::string poolDir = "/etc/php-fpm.d";
  std::string socketDir = "/run/php-fpm";
  std::string service = "php-fpm";
  std::string binary = "php-fpm";  // the configuration test runs "<binary> -t"
};

// Process-wide settings of the pool operations. Start-up leaves the defaults; integration tests
// aim them at a temporary tree. Set them before other threads use the pool operations.
struct PHPFPMSettings {
  // Put in front of every pool and socket folder; empty on a real host.
  std::string hostRoot;
  // The web server's user (socket owner); empty: "nginx" when the host has that user, else
  // "www-data".
  std::string webServerUser;
  // The configuration test of a version; empty: "<version's php-fpm> -t".
  std::vector<std::string> testCommand;
  // Reloads a version's service, or starts it when it is not running, so that a version whose
  // first pool this is comes up with it. The service name is appended. Empty: the host's service
  // manager ("reload-or-restart" through ServiceAction).
  std::vector<std::string> reloadCommand;
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
  // How long a changed pool may take to accept connections on its socket after the reload; zero
  // skips the wait (tests whose stand-in reload starts no PHP-FPM).
  std::chrono::milliseconds socketWait{std::chrono::seconds(30)};
  // Where the host's own PHP-FPM lives; detectPHPFPMHostLayout fills it in.
  HostPHPFPM host;
};
PHPFPMSettings phpFPMSettings();
void setPHPFPMSettings(PHPFPMSettings settings);

// Finds the host's own PHP-FPM under hostRoot once at start (Linux form), before other threads
// use the pool operations, and logs one line saying which layout it found: /etc/php-fpm.d when
// present; else Debian's /etc/php/<v>/fpm/pool.d of the highest version present (sockets in
// /run/php, service php<v>-fpm, binary php-fpm<v>); else the /etc/php-fpm.d layout stays, so a
// host without PHP still renders its virtual hosts.
void detectPHPFPMHostLayout();

}  // namespace korvel::system
