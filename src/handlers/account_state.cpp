// What happens to an account after its creation: the list, suspension, deletion, the client's
// password, the client's own account and usage.
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "accounts/provision.h"
#include "audit/audit.h"
#include "auth/password.h"
#include "auth/session.h"
#include "common/log.h"
#include "database/account_store.h"
#include "database/domain_store.h"
#include "handlers/accounts.h"
#include "http/json.h"
#include "system/crontab.h"
#include "system/linux_user.h"
#include "system/mariadb.h"
#include "system/nginx.h"
#include "system/phpfpm.h"
#include "system/phpmyadmin.h"
#include "system/safety.h"
#include "system/ssl.h"
#include "system/usage.h"

namespace korvel::handlers {
namespace {

// createdAt stays in the answer as an empty string when the account has no creation time, whereas
// homePath is a key only when withHome is set.
nlohmann::ordered_json summaryJson(const database::AccountSummary& a, bool withHome) {
  nlohmann::ordered_json out{{"id", a.ID},
                             {"username", a.Username},
                             {"email", a.Email},
                             {"domain", a.Domain},
                             {"packageId", a.PackageID},
                             {"packageName", a.PackageName},
                             {"status", a.Status},
                             {"diskUsedMB", a.DiskUsedMB},
                             {"diskQuotaMB", a.DiskQuotaMB},
                             {"bandwidthUsedMB", a.BandwidthUsedMB},
                             {"bandwidthQuotaMB", a.BandwidthQuotaMB},
                             {"domainCount", a.DomainCount},
                             {"ip", a.IP}};
  if (withHome) out["homePath"] = a.HomePath;
  out["createdAt"] = a.CreatedAt ? audit::formatRFC3339(*a.CreatedAt) : std::string();
  return out;
}

// A host step of suspension: its failure does not change the answer, but the administrator
// must be able to see it in the service log.
void warnIfFailed(const Result<void>& step, std::string_view what, std::string_view username) {
  if (!step) log::printf("Warning: {} for account {}: {}", what, username, step.error().message());
}

}  // namespace

Result<void> AccountHandler::answerList(http::Context& ctx) {
  auto accounts = database::AccountStore(db_).List();
  if (!accounts) return internal("Failed to fetch accounts");
  // Started as an array so that an empty list answers [] and not null.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const database::AccountSummary& a : *accounts) out.push_back(summaryJson(a, false));
  ctx.json(200, out);
  return {};
}

Result<void> AccountHandler::RecalculateUsage(http::Context& ctx) {
  if (auto synced = system::SyncAllAccountsUsage(db_); !synced) {
    return internal("Failed to recalculate usage: " + synced.error().message());
  }
  // The list is read after the sync, so the answer carries the recalculated figures.
  return answerList(ctx);
}

Result<void> AccountHandler::GetMyAccount(http::Context& ctx) {
  // The account id comes from the request context, not from the id parameter that Suspend and
  // Delete use.
  auto account = database::AccountStore(db_).Summary(ctx.text(http::ctxkey::accountId));
  if (!account) return internal("Failed to read the hosting account");
  const std::optional<database::AccountSummary>& found = *account;
  // A failed read was answered above; here the read worked but found no such account.
  if (!found.has_value()) return notFound("Hosting account not found");
  ctx.json(200, summaryJson(found.value(), true));
  return {};
}

// --- Suspension ---

void AccountHandler::setVhostsSuspended(std::string_view id, bool suspend) {
  auto sites = database::DomainStore(db_).SitesOfAccount(id);
  if (!sites) return;
  // Sites are switched one by one, and a failure is logged without stopping the loop, so one bad
  // site does not hold back the others.
  for (const database::SiteRecord& site : *sites) {
    Result<void> done;
    if (suspend) {
      done = system::ApplyVhost(site.Name, system::SuspendedVhost(site.Name), cfg_.NginxConfigDir);
    } else {
      // The live vhost is rebuilt from the site's record, not from a saved copy: root "/srv/a"
      // with subdirectory "public" is served from "/srv/a/public", and without one from "/srv/a".
      std::string served =
          site.DocrootSubdir.empty() ? site.DocumentRoot : site.DocumentRoot + "/" + site.DocrootSubdir;
      done = system::WriteNginxConfig(site.Name, served, cfg_.NginxConfigDir, site.PHPVersion);
    }
    if (!done) log::printf("Warning: site {} not switched: {}", site.Name, done.error().message());
  }
}

// Gives an error when the user name or the status update fails, false when the account was not in
// the opposite status, and true once the status has moved. After that point host failures are only
// logged and the status is not moved back, so true does not mean that each host step worked.
Result<bool> AccountHandler::setSuspended(std::string_view id, bool suspend) {
  const std::string user = TRY(accountUser(id));
  database::AccountStore accounts(db_);
  // The status moves only from the opposite one, which makes this the gate for the host steps: of
  // two simultaneous suspensions, one gets true and does the work, the other gets false and stops
  // below.
  const bool moved = TRY(
      accounts.SetStatusIf(id, suspend ? "suspended" : "active", suspend ? "active" : "suspended", database::now()));
  if (!moved) return false;
  if (suspend) auth::DeleteAccountSessions(db_, id);
  warnIfFailed(system::SetLinuxUserLocked(user, suspend),
               suspend ? "system user not locked" : "system user not unlocked", user);
  warnIfFailed(system::SetPHPPoolsSuspended(user, suspend), "PHP pools not switched", user);
  // Cron is switched before the processes are ended; the other way round, a job could start new
  // ones after the sweep.
  system::setCrontabSuspended(user, suspend);
  // With log-ins, pools and cron stopped, nothing of the account is left running or can restart.
  if (suspend) warnIfFailed(system::EndLinuxUserProcesses(user), "processes not ended", user);
  if (auto names = accounts.DatabaseUsernames(id)) {
    // Each database user is switched on its own, so one failure leaves the rest of the names to be
    // tried.
    for (const std::string& name : *names) {
      warnIfFailed(system::SetDBUserLocked(name, suspend), fmt::format("database user {} not switched", name), user);
    }
  }
  // phpMyAdmin sign-ons made for the account end with it.
  if (suspend) {
    for (const std::string& failure : system::DropAccountPMAUsers(db_, id)) {
      log::printf("Warning: {} for account {}", failure, user);
    }
  }
  // Runs in both directions: the suspended page replaces each site's vhost, or the normal
  // configuration is written again.
  setVhostsSuspended(id, suspend);
  return true;
}

Result<void> AccountHandler::Suspend(http::Context& ctx) {
  auto moved = setSuspended(ctx.param("id"), true);
  if (!moved) return notFound("Account not found");
  // False also covers an account that is already suspended, so repeating the request does not
  // repeat the host steps.
  if (!*moved) return notFound("Account not found or already suspended");
  ctx.message("Account suspended");
  return {};
}

// Follows the same path as Suspend with the direction reversed, but sessions and phpMyAdmin
// sign-ons removed by the suspension are not brought back.
Result<void> AccountHandler::Unsuspend(http::Context& ctx) {
  auto moved = setSuspended(ctx.param("id"), false);
  if (!moved) return notFound("Account not found");
  if (!*moved) return notFound("Account not found or already active");
  ctx.message("Account active");
  return {};
}

// --- Deletion ---

Result<std::vector<std::string>> AccountHandler::deleteAccount(std::string_view id) {
  // Deletes in a fixed order: panel reads, vhosts and certificates, databases, database users, the
  // system user, sessions, then the panel rows. An error from a read stops before anything is
  // removed; a failed host step becomes a warning and the deletion goes on. The returned list is
  // therefore empty only when no step reported a failure.
  const std::string user = TRY(accountUser(id));
  std::vector<std::string> warnings;
  auto warn = [&warnings](const std::string& label, const Result<void>& step) {
    if (!step) warnings.push_back(label + ": " + step.error().message());
  };

  // What the panel database says is read whole before the first host object goes: a failed read
  // must not leave another account's names looking like this one's.
  const std::vector<std::string> domains = TRY(database::DomainStore(db_).NamesOfAccount(id));
  // The names of all accounts are needed, not just this one, because ownName must recognise a
  // longer account name that shares the prefix.
  const std::vector<std::string> usernames = TRY(database::AccountStore(db_).Usernames());
  std::vector<std::string> dbUsers = TRY(database::AccountStore(db_).DatabaseUsernames(id));
  for (const std::string& domain : domains) {
    // The vhost goes before its certificate, since nginx refuses a configuration that names a
    // missing certificate file.
    warn("remove vhost " + domain, system::RemoveNginxConfig(domain, cfg_.NginxConfigDir));
    system::DeleteCertificate(domain);
  }
  for (const std::string& failure : system::DropAccountPMAUsers(db_, id)) warnings.push_back(failure);
  // The server's names with this account's prefix that are not another account's: bob's
  // deletion leaves bob_x_shop to the account bob_x.
  auto ownName = [&](const std::string& name) { return system::owningAccount(name, usernames) == user; };
  if (auto databases = system::ListDatabasesWithPrefix(user)) {
    for (const std::string& name : *databases) {
      // A shared prefix alone is not enough to drop a database: it must belong to this account and
      // must not be one of the server's own schemas.
      if (ownName(name) && !system::isSystemSchema(name)) {
        warn("drop database " + name, system::DropDatabase(name));
      }
    }
  }
  if (auto prefixed = system::ListUsersWithPrefix(user)) {
    for (const std::string& name : *prefixed) {
      // Adds users found on the server to those the panel has recorded, so one without a panel row
      // is dropped too. A name known to both is in the list twice.
      if (ownName(name)) dbUsers.push_back(name);
    }
  }
  // The account also has a database user under its own name, the one whose password ChangePassword
  // sets.
  dbUsers.push_back(user);
  for (const std::string& name : dbUsers) {
    // Reserved names are passed over without a warning, even when a panel row lists them.
    if (!system::isReservedDBUser(name)) warn("drop db user " + name, system::DropDBUser(name));
  }
  warn("delete system user", system::DeleteLinuxUser(user));

  auth::DeleteAccountSessions(db_, id);
  // The rows go last and together: a failure here leaves the account listed, so the deletion
  // can be repeated, instead of reporting rows as gone that are still there.
  if (auto gone = database::AccountStore(db_).DeleteWithLogins(id); !gone) {
    return internal("Failed to delete account: " + gone.error().message());
  }
  // Comes after the rows are gone, so that the deleted account is no longer in the database it is
  // given.
  accounts::refreshLogRotation(db_);
  return warnings;
}

Result<void> AccountHandler::Delete(http::Context& ctx) {
  auto warnings = deleteAccount(ctx.param("id"));
  if (!warnings) {
    // NotFound and Internal errors keep their kind; any other kind is answered as bad input with
    // the same message.
    if (warnings.error().kind() == ErrorKind::NotFound || warnings.error().kind() == ErrorKind::Internal) {
      return std::unexpected(warnings.error());
    }
    return badInput(warnings.error().message());
  }
  if (warnings->empty()) {
    ctx.message("Account terminated and all data deleted");
    return {};
  }
  // Still a 200: the rows are gone by now, and the warnings tell the administrator which host
  // objects may need removing by hand.
  ctx.json(200, nlohmann::ordered_json{{"message", "Account deleted with warnings"}, {"warnings", *warnings}});
  return {};
}

// --- The client's password ---

Result<void> AccountHandler::ChangePassword(http::Context& ctx) {
  auto [password] = TRY(http::bindTexts<1>(ctx, {{{"password", http::Required}}}, "Password is required"));
  // PasswordPolicy returns the objection as text, and an empty string means the password is
  // acceptable.
  if (std::string policy = auth::PasswordPolicy(password); !policy.empty()) return badInput(policy);
  const std::string id(ctx.param("id"));
  auto user = accountUser(id);
  if (!user) return notFound("Account not found");
  auto hash = auth::HashPassword(password);
  if (!hash) return internal("Failed to hash password");
  // The panel login is changed first and decides the outcome: if this fails, the database user
  // keeps its old password and the two stay in step.
  if (auto stored = database::AccountStore(db_).SetLoginPasswordHash(id, *hash, database::now()); !stored) {
    return internal("Failed to update password");
  }
  // Sessions end only after the new hash is stored, so a failed change logs nobody out and a
  // successful one leaves no login from the old password.
  auth::DeleteAccountSessions(db_, id);
  // Takes the plain password, not the hash. A failure is reported in a normal message, because the
  // panel password has already changed and an error would suggest that nothing had.
  if (auto dbPassword = system::SetDBUserPassword(*user, password); !dbPassword) {
    ctx.message("Panel password updated; database user password could not be changed: " + dbPassword.error().message());
    return {};
  }
  ctx.message("Client password updated successfully");
  return {};
}

}  // namespace korvel::handlers
