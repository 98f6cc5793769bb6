// phpMyAdmin single sign-on: temporary database users, the one-shot sign-on files that the
// sign-on script of the host's phpMyAdmin site reads, and that site's set-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "database/db.h"

namespace korvel::system {

// The port of the phpMyAdmin site.
inline constexpr int kPMAPort = 8090;
// How long a temporary database user lives, and how long a sign-on file is valid.
inline constexpr std::chrono::seconds kPMATempUserLifetime{8 * 3600};
inline constexpr std::chrono::seconds kPMASignonLifetime{120};

// Where the phpMyAdmin site lives on the host. The sign-on folder sits outside the panel data
// directory on a Linux host, so that the phpMyAdmin pool reads the sign-on files without being
// let into the data directory (which stays 0700 root). Process-wide; tests point it elsewhere.
struct PMASettings {
  std::string signonDir = "/run/korvel-pma-signon";
  // The system user of the phpMyAdmin PHP-FPM pool: the one user besides root that may open (not
  // list) the sign-on folder and that owns each sign-on file.
  std::string poolUser = "korvel-pma";
  std::string nginxConf = "/etc/nginx/conf.d/phpmyadmin.conf";
  std::string phpMyAdminRoot = "/usr/share/phpmyadmin";
  std::string phpMyAdminConfDir = "/etc/phpmyadmin/conf.d";
  std::string scriptDir = "/usr/local/share/korvel/pma";
  std::string stateDir = "/var/lib/korvel-pma";
};
void setPMASettings(PMASettings settings);
PMASettings pmaSettings();

// The sign-on folder: <dataDir>/pma-signon in the development form, PMASettings::signonDir on a
// Linux host.
std::string pmaSignonDir();

// True when the phpMyAdmin site's nginx file (PMASettings::nginxConf,
// "/etc/nginx/conf.d/phpmyadmin.conf" on a host) can be read and contains "ssl_certificate".
bool PMAUsesTLS();
bool pmaConfUsesTLS(const std::string& path);

// A temporary user "PMA_" + 16 upper-case letters and digits with a random 32-character password
// and every privilege on the account's databases. The lifetime is kept by the caller's row.
struct TempDBUser {
  std::string name;
  std::string password;
};
Result<TempDBUser> CreateTempDBUser(std::string_view account, std::chrono::seconds lifetime);
// The temporary user of an administrator's whole-server sign-on, named like the account ones: every
// privilege except GRANT OPTION on each database the server holds at this moment, MariaDB's own
// schemas excepted, and no global privilege. Whatever the administrator runs or opens there (an
// account's view calling its SQL SECURITY INVOKER function included) can therefore neither manage
// users nor write the server's own tables. Nothing of it is left behind on failure.
Result<TempDBUser> CreateServerTempDBUser(std::chrono::seconds lifetime);

// Writes the one-shot sign-on file "<token>.json" (mode 0600, created exclusively) holding
// {"db_pass","db_user","expires_at"} and returns the token: 64 lower-case hexadecimal digits.
Result<std::string> CreatePMASignon(std::string_view user, std::string_view password);
// Removes every entry of the sign-on folder older than the sign-on lifetime.
void CleanupPMASignonFiles();

// Drops every expired sign-on: its temporary "PMA_" database user, then its phpmyadmin_sessions
// row (a row whose user could not be dropped stays for the next run), then the stale sign-on
// files. Failures are skipped. The cleanup ticker calls it every ten minutes, after the expired
// login sessions are purged.
void CleanupPhpMyAdminUsers(database::DB& db);
// How many temporary users one account may hold at a time; each sign-on makes one and they live
// for hours, so without a bound a client could fill the server's user table.
inline constexpr std::size_t kPMAUsersPerAccount = 10;
// Makes room for one more temporary user of the account: drops its oldest ones (user, then row)
// until fewer than kPMAUsersPerAccount remain. A failure is returned and nothing more is dropped.
// The whole-server sign-ons' rows carry an empty account and are bounded the same way.
Result<void> TrimAccountPMAUsers(database::DB& db, std::string_view accountID);
// Drops every temporary user made for one account, at once (suspension and deletion). Returns
// one text per user that could not be dropped; its row stays.
std::vector<std::string> DropAccountPMAUsers(database::DB& db, std::string_view accountID);

// The sign-on script: takes ?token=, accepts only 64 lower-case hex digits, reads and deletes the
// file in `signonDir` (first use only), refuses it once expired, and opens a phpMyAdmin sign-on
// session for its user.
std::string pmaSignonScript(std::string_view signonDir);
// The session name the script and phpMyAdmin's sign-on configuration share.
inline constexpr std::string_view kPMASignonSession = "KorvelPMASignon";

// Prepares the host's phpMyAdmin site on port 8090: its pool user and folders, the sign-on
// script, phpMyAdmin's sign-on configuration, a PHP-FPM pool in the host's own PHP (listening
// when this returns) and the nginx site (with TLS when a certificate and key are given). A host
// without the phpmyadmin package gets a warning in the log and success: the one-time start-up
// step must not stop there, and EnsurePhpMyAdmin sets the site up once the package is there.
// Development form: prints what it would do and succeeds.
Result<void> SetupPhpMyAdmin(std::string_view certFile, std::string_view keyFile);

// Before a sign-on address is handed out: sets the site up when phpMyAdmin is installed and any
// file of the set-up is missing or differs from what it would write now (phpMyAdmin installed
// after the panel's first start, a changed PHP layout or certificate). Fails with "phpMyAdmin is
// not installed on this server (Debian package phpmyadmin)" when it is not. Development form:
// success.
Result<void> EnsurePhpMyAdmin(std::string_view certFile, std::string_view keyFile);
// The nginx site of phpMyAdmin for a pool socket; TLS when both files are given.
Result<std::string> renderPMANginxSite(const PMASettings& s, std::string_view socket, std::string_view certFile,
                                       std::string_view keyFile);

}  // namespace korvel::system
