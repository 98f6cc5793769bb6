// The areas of the API. A new area adds its file under handlers/, its record to Deps and one
// line here.
//
//   auth         log-in, sessions, re-authentication, password, impersonation, two-factor
//                enrolment, the audit-log listing (auth.cpp, auth_twofactor.cpp)
//   server       the administrators' two-factor policy (twofactor_policy.cpp), the panel
//                certificate (panel_ssl.cpp), the host's services, security settings and time
//                zone (server_services.cpp)
//   telemetry    the host's resource figures and the root command runner (telemetry.cpp,
//                terminal.cpp)
//   nginx        the web-server reload (nginx_reload.cpp)
//   packages     hosting packages (packages.cpp)
//   accounts     creation, the account list, suspension, deletion, the client's password and
//                own account, usage (accounts.cpp, account_state.cpp; provisioning in accounts/)
//   cron         an account's cron jobs, for clients and administrators (cron.cpp)
//   vhosts       a site's raw virtual host and its certificate request (vhost.cpp)
//   domains      domains and subdomains, their served folders, and their DNS records
//                (domains.cpp, dns.cpp)
//   git          git actions, terminal, stored credentials and deploy keys of a checkout (git.cpp)
//   files        the file manager: files, archives, search and replace (files*.cpp)
//   databases    an account's MariaDB databases and users, phpMyAdmin sign-on (databases.cpp)
//   transfers    accounts moved here from other servers: the source's key, its account list and
//                the transfer jobs (transfer.cpp; the jobs themselves in backup/transfer.cpp)
//   backups      backup destinations, jobs, runs and their logs (backup_destinations.cpp,
//                backup_jobs.cpp; the run itself in backup/run.cpp)
//   restores     remote backup archives, their metadata, restores of one or all accounts and
//                the restoration log (backup_restore.cpp; the restores in backup/restore.cpp)
//   snapshots    snapshot listings, browsing, downloads, restores, deletion, cleanup, the
//                recovery and SSH keys, manual runs and schedules (snapshots.cpp,
//                snapshot_browse.cpp, snapshot_schedules.cpp); a client's own snapshots
//                (snapshot_client.cpp); the engine, restores and recovery in snapshot/
//   php          the global php.ini, the PHP version list and installer (php.cpp; a domain's
//                version and WordPress are domain routes: php.cpp, wordpress.cpp)
#include "handlers/routes.h"

#include "handlers/accounts.h"
#include "handlers/auth.h"
#include "handlers/backup_handler.h"
#include "handlers/backup_restore.h"
#include "handlers/cron.h"
#include "handlers/databases.h"
#include "handlers/domains.h"
#include "handlers/files.h"
#include "handlers/git.h"
#include "handlers/nginx_reload.h"
#include "handlers/php.h"
#include "handlers/server_handler.h"
#include "handlers/snapshots.h"
#include "handlers/transfer.h"
#include "handlers/vhost.h"
#include "snapshot/restore.h"

namespace korvel::handlers {

void registerRoutes(RouteGroups& groups, Deps& deps) {
  registerAuthRoutes(groups, deps);
  registerServerRoutes(groups, deps);
  registerServerHostRoutes(groups, deps);
  registerTelemetryRoutes(groups, deps);
  registerNginxRoutes(groups, deps);
  registerPackageRoutes(groups, deps);
  registerAccountRoutes(groups, deps);
  registerCronRoutes(groups, deps);
  registerVhostRoutes(groups, deps);
  registerDomainRoutes(groups, deps);
  registerGitRoutes(groups, deps);
  registerFileRoutes(groups, deps);
  registerDatabaseRoutes(groups, deps);
  registerTransferRoutes(groups, deps);
  registerBackupRoutes(groups, deps);
  registerRestoreRoutes(groups, deps);
  registerSnapshotRoutes(groups, deps);
  registerClientBackupRoutes(groups, deps);
  registerPHPRoutes(groups, deps);
}

}  // namespace korvel::handlers
