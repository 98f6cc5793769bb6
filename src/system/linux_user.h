// The system user behind every hosting account: created with its home and public_html, locked
// while the account is suspended, removed with everything provisioning made for it. The account's
// home is HomeDir(username), mode 0750, group the web server's, so the web server can reach the
// sites while other accounts cannot read the home.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace korvel::system {

// The name check of every new hosting account, whatever makes it (the administrators' form, the
// command line, restores, transfers, disaster recovery): CheckUsername, and not a name the panel
// keeps for itself, neither as a system user (IsReservedAccountName) nor through the MariaDB
// users the account would own (accountNameClaimsReservedMariaDBName): "account name %q is reserved".
Result<void> CheckNewAccountName(std::string_view username);

// Creates the user (its own group, home HomeDir(username), login shell /bin/bash), refusing a name
// CheckNewAccountName refuses, isolates the
// home (IsolateHome) and makes the folder public_html in it, owned by the user and opened to the
// web server (OpenSiteFolderToWebServer). Fails, without touching anything, when a user, a group
// or a home folder of that name already exists: an account never adopts what was there before. Development form:
// CheckUsername, the line
// "[MOCK] Creating Linux user: <name>" on standard output, then HomeDir/public_html with missing
// parents at 0750.
Result<void> CreateLinuxUser(std::string_view username);

// Ids a recreated account had on the server it comes from.
struct LinuxUserIDs {
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> gid;
};
// CreateLinuxUser, giving the user and its group these ids where each lies in the accounts' range
// (1000 to 60000) and is free on this host; any other id is chosen by useradd as usual.
Result<void> CreateLinuxUserWithIDs(std::string_view username, const LinuxUserIDs& wanted);

// Removes the user and what provisioning made for it, every step tried even when an earlier one
// failed: the PHP-FPM pools (and their services reloaded), the crontab, every process of the user,
// the user and its group, then the home, as root, by a walk that never follows a link. The first
// failure is returned. Development form: CheckUsername, "[MOCK] Deleting Linux user: <name>", and
// the home stays.
Result<void> DeleteLinuxUser(std::string_view username);

// Locks (suspension) or unlocks the user: no log-in by password or by key while locked.
// Development form: CheckUsername only.
Result<void> SetLinuxUserLocked(std::string_view username, bool locked);

// Ends every process of the account's user (log-in shells, background jobs, detached daemons),
// as deletion does. Development form: CheckUsername only.
Result<void> EndLinuxUserProcesses(std::string_view username);

// Creates a document root inside the account's home, as the account's user, with missing parents
// at 0750, then opens it to the web server (OpenSiteFolderToWebServer). "document root outside
// account home" for a root that is not inside HomeDir(username).
Result<void> ConfigureDomainDirectory(std::string_view username, std::string_view documentRoot);

// Makes the home 0750, owned by the user, group the web server's group: the web server reaches
// public_html, other accounts and their PHP pools do not. Linux form only; the development form
// does nothing.
Result<void> IsolateHome(std::string_view username);

// The web server's group: LinuxUserSettings.webServerGroup, else "nginx" when the host has that
// group, else "www-data". An error when the group does not exist.
Result<gid_t> WebServerGroupId();

// True when the name is in use on the host outside the panel's accounts table: a system user or
// group of that name exists, its home folder exists, or a MariaDB user of that name exists. A new
// account must not take such a name over. Both forms look (the MariaDB query is mocked in the
// development form and finds nothing).
bool NameTakenOnHost(std::string_view username);

// Process-wide settings of the user operations. Start-up leaves the defaults; integration tests
// may change them. Set them before other threads use the operations.
struct LinuxUserSettings {
  std::string shell = "/bin/bash";
  // The web server's group (group of the homes); empty: "nginx" when the host has that group,
  // else "www-data".
  std::string webServerGroup;
};
LinuxUserSettings linuxUserSettings();
void setLinuxUserSettings(LinuxUserSettings settings);

}  // namespace korvel::system
