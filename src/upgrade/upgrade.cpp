/*
 * Brings an existing installation in line with the present code through an ordered list of steps
 * over the database, host folders, git credentials and site configuration. Run walks the list,
 * asks MigrationStore whether a step's name is recorded, calls the step and records the name on
 * success. Steps hand nothing to one another: each reads its input afresh from the database or the
 * host, and the only state shared in memory is the setting for root's home. A returned error holds
 * back the later steps too, so trouble with a single site is logged instead of returned.
 */
#include "upgrade/upgrade.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "auth/password.h"
#include "common/log.h"
#include "common/text.h"
#include "config/paths.h"
#include "database/domain_store.h"
#include "database/migration_store.h"
#include "database/upgrade_store.h"
#include "database/values.h"
#include "system/files.h"
#include "system/host_form.h"
#include "system/key_file.h"
#include "system/linux_user.h"
#include "system/nginx.h"
#include "system/phpfpm.h"
#include "system/phpmyadmin.h"
#include "system/process.h"
#include "system/safety.h"
#include "system/secretbox.h"
#include "system/service_settings.h"
#include "system/site_folders.h"
#include "system/user_runner.h"

namespace korvel::upgrade {
namespace {

// A function-local static, built at first use, so setUpgradeHostForTesting and rootGitCredentials
// work on the same store whatever the order of static initialisation.
system::ServiceSettings<UpgradeHost>& upgradeHostStore() {
  static system::ServiceSettings<UpgradeHost> store;
  return store;
}

// The step is a single store call whose result is passed on unchanged, so an error there ends the
// run before any later step.
Result<void> mariadbWildcard(database::DB& db, const config::Config& /*cfg*/) {
  return database::UpgradeStore(db).ClearAccountDBPasswords();
}

Result<void> encryptSecrets(database::DB& db, const config::Config& /*cfg*/) {
  database::UpgradeStore store(db);
  for (const auto column :
       {database::UpgradeSecretColumn::DestinationPassword, database::UpgradeSecretColumn::GitToken}) {
    // The store is asked only for values not sealed yet, so a run that follows a partial one takes
    // up just the remaining rows.
    auto rows = store.UnsealedSecrets(column);
    if (!rows) continue;
    for (const database::UpgradeSecretRow& row : *rows) {
      // Each row is saved as soon as it is sealed. When sealing fails, TRY ends the step with an
      // error and the rows already saved stay sealed.
      const std::string sealed = TRY(system::EncryptSecret(row.Value));
      (void)store.SetSecret(column, row.ID, sealed);
    }
  }
  return {};
}

// Earlier versions opened the panel's host folders to everyone: write access for group and
// others is taken away again (folders only, never through a link). Harmless when run again.
Result<void> undoOSWeakening(database::DB& /*db*/, const config::Config& cfg) {
  if (system::devMode()) return {};
  for (const std::string& dir : {cfg.HomeDirBase, cfg.NginxConfigDir, system::phpFPMSettings().host.poolDir,
                                 std::string("/etc/ssh/sshd_config.d")}) {
    struct stat st {};
    // lstat describes a link itself and not its target, so a linked folder fails S_ISDIR and is
    // skipped, as are unset paths and folders this host does not have.
    if (dir.empty() || ::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if ((st.st_mode & 022) == 0) continue;
    // O_NOFOLLOW makes the open fail if a link has taken the folder's place since lstat, and the
    // mode is then changed through the descriptor, not by looking the path up again.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    // The mask drops only the two write bits and keeps the setuid, setgid and sticky bits: 0777
    // becomes 0755 and 02775 becomes 02755.
    if (::fchmod(fd, st.st_mode & 07755) == 0) {
      log::printf("[UPGRADE] {}: write access for group and others removed", dir);
    }
    ::close(fd);
  }
  return {};
}

// Scrubs one credentials file as the caller's file-system identity: rewritten without the token
// lines (0600 when created), or removed when nothing is left. Errors are ignored.
void upgradeScrubFile(const std::string& path, const std::vector<std::string>& tokens) {
  // A read error and a missing file both end up as nullopt, and there is nothing to scrub in
  // either case.
  auto read = system::readServiceFile(path);
  const std::optional<std::string> content = read ? *read : std::nullopt;
  if (!content) return;
  bool changed = false;
  const std::string scrubbed = scrubGitCredentials(*content, tokens, changed);
  // A file without any of the tokens is not rewritten, so its mode, blank lines and modification
  // time stay as they are.
  if (!changed) return;
  if (scrubbed.empty()) {
    ::unlink(path.c_str());
  } else {
    (void)system::writeFileAtomic(path, scrubbed, 0600);
  }
}

// Collects the stored git tokens in plain text, then removes the lines holding them from root's
// credentials file and from each account's, and unsets git's global credential.helper so that git
// stops using such a file. Root's file is handled directly; an account's file is handled under
// that account's identity.
Result<void> rootGitCredentials(database::DB& db, const config::Config& /*cfg*/) {
  // Root's and the accounts' own files exist only on a real host.
  if (system::devMode()) return {};
  database::UpgradeStore store(db);
  std::vector<std::string> tokens;
  if (auto stored = store.GitTokens()) {
    for (const std::string& value : *stored) {
      // A value that cannot be decrypted is passed over, so one bad row does not keep the other
      // tokens from being scrubbed.
      auto opened = system::DecryptSecret(value);
      if (opened && !opened->empty()) tokens.push_back(std::move(*opened));
    }
  }
  const std::string rootHome = upgradeHostStore().get().rootHome;
  const std::string rootFile = rootHome + "/.git-credentials";
  // Root's git setting is touched only if a credentials file is there; without one, both the scrub
  // and the unset are skipped.
  if (auto content = system::readServiceFile(rootFile); content && *content) {
    upgradeScrubFile(rootFile, tokens);
    system::Command unset;
    unset.program = "git";
    unset.args = {"config", "--global", "--unset", "credential.helper"};
    // git finds its global configuration through HOME, so naming it here makes the unset act on
    // the same home as the file above, also when a test has replaced it.
    unset.env = {"HOME=" + rootHome};
    unset.timeout = std::chrono::seconds(30);
    (void)system::runProcess(unset);
  }
  auto accounts = store.Accounts();
  if (!accounts) return {};
  for (const database::UpgradeAccountRow& account : *accounts) {
    // The name goes into a home path and selects the identity to run as, so a row whose name is
    // not a valid system user is skipped first.
    if (!system::ValidLinuxUsername(account.Username)) continue;
    const std::string home = system::HomeDir(account.Username);
    (void)system::AsUser(account.Username, [&]() -> Result<void> {
      // Runs inside AsUser, so reading, rewriting or unlinking in the account's home happens with
      // that account's rights and not root's.
      upgradeScrubFile(home + "/.git-credentials", tokens);
      return {};
    });
    (void)system::RunAsUser(account.Username, home, {}, "git", "",
                            {"config", "--global", "--unset", "credential.helper"});
  }
  return {};
}

Result<void> siteIsolation(database::DB& db, const config::Config& /*cfg*/) {
  const std::vector<database::UpgradeAccountRow> rows = TRY(database::UpgradeStore(db).Accounts());
  std::vector<std::string> usernames;
  for (const database::UpgradeAccountRow& row : rows) {
    if (system::ValidLinuxUsername(row.Username)) usernames.push_back(row.Username);
  }
  if (!system::devMode()) {
    for (const std::string& username : usernames) {
      // One home that cannot be isolated is only logged: the other accounts still get their turn,
      // and the step still counts as done.
      if (auto isolated = system::IsolateHome(username); !isolated) {
        log::printf("Warning: [UPGRADE] home of {} not isolated: {}", username, isolated.error().message());
      }
    }
  }
  // Takes the whole list of valid names in one call, after the loop, and also runs in development
  // mode, where the homes are left alone.
  if (auto rotation = system::SetupLogRotation(usernames); !rotation) {
    log::printf("Warning: [UPGRADE] log rotation: {}", rotation.error().message());
  }
  return {};
}

// Every site of every account whose name can be a system user, with the folder it serves.
Result<void> forEachAccountSite(database::DB& db,
                                const std::function<void(const std::string& username, const database::SiteRecord& site,
                                                         const std::string& served)>& visit) {
  const std::vector<database::UpgradeAccountRow> rows = TRY(database::UpgradeStore(db).Accounts());
  database::DomainStore domains(db);
  for (const database::UpgradeAccountRow& row : rows) {
    if (!system::ValidLinuxUsername(row.Username)) continue;
    // A failed query ends the walk with an error after earlier accounts were already visited, so
    // visit must tolerate being called again for the same site on the next run.
    const std::vector<database::SiteRecord> sites = TRY(domains.SitesOfAccount(row.ID));
    for (const database::SiteRecord& site : sites) {
      // With DocumentRoot "/home/ann/shop" and DocrootSubdir "public" the served folder is
      // "/home/ann/shop/public"; with no subfolder it is DocumentRoot itself.
      const std::string served = site.DocrootSubdir.empty()
                                     ? site.DocumentRoot
                                     : system::CleanPath(site.DocumentRoot + "/" + site.DocrootSubdir);
      visit(row.Username, site, served);
    }
  }
  return {};
}

// Sites made before the web server was given its group on the site folders answered 404 for
// every page, and their log folders were open to every account: both follow the rule now.
Result<void> sitesOpenToWebServer(database::DB& db, const config::Config& /*cfg*/) {
  if (system::devMode()) return {};
  return forEachAccountSite(
      db, [](const std::string& username, const database::SiteRecord& site, const std::string& served) {
        // Access is opened on the served folder, while the log folder below belongs to
        // DocumentRoot; the two differ when the site has a subfolder. Each has its own warning, so
        // a failure of the first does not skip the second.
        if (auto opened = system::OpenSiteFolderToWebServer(username, served, system::SiteFolderReach::Tree); !opened) {
          log::printf("Warning: [UPGRADE] site {} of {}: {}", site.Name, username, opened.error().message());
        }
        if (auto logs = system::EnsureSiteLogDir(site.DocumentRoot); !logs) {
          log::printf("Warning: [UPGRADE] logs of {}: {}", site.Name, logs.error().message());
        }
      });
}

// A site switched to the host's own PHP under its number ("8.2" on Debian 12) was given a site
// file that sends PHP to another packaging's socket, and no pool: both follow the host's layout
// now. Only the panel's own text is rewritten; a suspended site or an administrator's own text
// is left as it is.
Result<void> sitesOnTheHostsPHP(database::DB& db, const config::Config& cfg) {
  if (system::devMode()) return {};
  return forEachAccountSite(
      db, [&cfg](const std::string& username, const database::SiteRecord& site, const std::string& served) {
        const std::string& version = site.PHPVersion;
        // Only sites pinned to a specific installed version are of interest; an empty version or
        // "default" is left alone.
        if (version.empty() || version == "default" || !system::PHPFPMInstalled(version)) return;
        const Result<std::optional<std::string>> read =
            system::readServiceFile(system::vhostPath(cfg.NginxConfigDir, site.Name));
        // An unreadable or missing site file becomes empty text, which fails the marker test
        // below, so no file is created for such a site.
        const std::string text = read ? read->value_or(std::string()) : std::string();
        if (!text.starts_with("# Managed by Korvel.")) return;
        const std::string socket = system::PHPSocketFor(username, version).value_or("");
        // The search includes the closing ";" so that a longer path starting with the same text
        // does not count as a match. A site file already naming the right socket is left alone,
        // which makes a repeated run harmless.
        if (socket.empty() || text.find("unix:" + socket + ";") != std::string::npos) return;
        // The pool comes first: if it cannot be written, the site file keeps its old text and is
        // not pointed at a socket that no pool serves.
        Result<void> done = system::WritePHPPool(username, version);
        if (done) done = system::WriteNginxConfig(site.Name, served, cfg.NginxConfigDir, version);
        if (!done) log::printf("Warning: [UPGRADE] PHP {} of {}: {}", version, site.Name, done.error().message());
      });
}

// The setup result is the step's result, so while it fails, the steps listed after this one do not
// run either.
Result<void> phpMyAdmin(database::DB& /*db*/, const config::Config& cfg) {
  return system::SetupPhpMyAdmin(cfg.TLSCert, cfg.TLSKey);
}

Result<void> removeDemoAccount(database::DB& db, const config::Config& /*cfg*/) {
  database::UpgradeStore store(db);
  // Username, email and domain are all passed to the lookup, so an account is not picked by its
  // name alone. An empty id means no such account, and the step is done.
  auto id = store.FindAccount(kDemoUsername, kDemoEmail, kDemoDomain);
  if (!id || id->empty()) return {};
  (void)store.DetachAuditOfAccountUsers(*id);
  (void)store.DeleteAccountUsers(*id);
  return store.DeleteAccount(*id);
}

// Works in three passes: find the administrators still on the old password and prepare
// replacements, write all new passwords to the file, then store the hashes. An error in either of
// the first two passes returns with no hash changed.
Result<void> rotateDefaultAdmin(database::DB& db, const config::Config& /*cfg*/) {
  database::UpgradeStore store(db);
  const std::vector<database::UpgradeAdminRow> admins = TRY(store.Superadmins());
  struct Rotation {
    // Points into admins, which is const and outlives rotations, so the pointer stays valid
    // through the last loop.
    const database::UpgradeAdminRow* admin;
    std::string password;
    std::string hash;
  };
  std::vector<Rotation> rotations;
  for (const database::UpgradeAdminRow& admin : admins) {
    if (!auth::CheckPassword(admin.PasswordHash, kOldDefaultPassword)) continue;
    std::string password = TRY(system::RandomPassword(24));
    std::string hash = TRY(auth::HashPassword(password));
    rotations.push_back(Rotation{&admin, std::move(password), std::move(hash)});
  }
  // Leaving here also keeps an existing password file: on a repeated run nobody has the old
  // password any more, and writing would replace the file with empty text.
  if (rotations.empty()) return {};
  const std::string path = config::dataDir() + "/initial_admin_password";
  // The whole file of new passwords, one "user: password" line per rotated administrator, written
  // before any hash changes: a password that never reached the file must not be the only way in.
  std::string text;
  for (const Rotation& r : rotations) text += fmt::format("{}: {}\n", r.admin->Username, r.password);
  TRY(system::overwritePrivateFile(path, text));
  for (const Rotation& r : rotations) {
    // A hash that cannot be saved leaves that administrator's old password in force; the loop goes
    // on with the others.
    if (auto saved = store.SetPasswordHash(r.admin->ID, r.hash); !saved) {
      log::printf("Warning: [UPGRADE] new password of '{}' not saved: {}", r.admin->Username, saved.error().message());
      continue;
    }
    log::stdoutLine(fmt::format("[UPGRADE] '{}' still used the default password; a new one is in {} (root-only)",
                                r.admin->Username, path));
  }
  return {};
}

}  // namespace

void setUpgradeHostForTesting(UpgradeHost host) { upgradeHostStore().set(std::move(host)); }

std::string scrubGitCredentials(std::string_view content, const std::vector<std::string>& tokens, bool& changed) {
  changed = false;
  std::string out;
  for (const std::string_view line : text::split(content, '\n')) {
    // An empty string is found in every line, so an empty token must not take part or the whole
    // file would be dropped.
    const bool holdsToken = std::any_of(tokens.begin(), tokens.end(), [&](const std::string& token) {
      return !token.empty() && line.find(token) != std::string_view::npos;
    });
    if (holdsToken) {
      changed = true;
      continue;
    }
    if (line.find_first_not_of(" \t\r\f\v") == std::string_view::npos) continue;
    out += line;
    out += '\n';
  }
  // Without a token line the original is returned, not out, which has already lost its blank lines
  // and may have gained a final newline.
  return changed ? out : std::string(content);
}

// The name is the key under which a step is recorded: renaming one makes it run again on panels
// that already had it. Two entries may share a date because the whole name is compared.
const std::vector<Step>& steps() {
  static const std::vector<Step> list = {
      {"2026-12-01-mariadb-wildcard-users", mariadbWildcard},
      {"2026-12-02-encrypt-stored-secrets", encryptSecrets},
      {"2026-12-03-undo-os-weakening", undoOSWeakening},
      {"2026-12-04-root-git-credentials", rootGitCredentials},
      {"2026-12-05-site-isolation", siteIsolation},
      {"2026-12-06-phpmyadmin-signon", phpMyAdmin},
      {"2026-12-07-remove-demo-account", removeDemoAccount},
      {"2026-12-08-rotate-default-admin", rotateDefaultAdmin},
      {"2026-12-18-sites-open-to-web-server", sitesOpenToWebServer},
      {"2026-12-18-sites-on-the-hosts-php", sitesOnTheHostsPHP},
  };
  return list;
}

void Run(database::DB& db, const config::Config& cfg) { Run(db, cfg, steps()); }

void Run(database::DB& db, const config::Config& cfg, const std::vector<Step>& list) {
  database::MigrationStore migrations(db);
  for (const Step& step : list) {
    auto done = migrations.IsApplied(step.name);
    // A failed lookup is not taken as applied, so the step runs then too.
    if (done && *done) continue;
    log::stdoutLine(fmt::format("[UPGRADE] running {}", step.name));
    Result<void> outcome;
    // A standard exception is turned into an ordinary failure, so a throwing step is announced and
    // retried like one that returns an error, and start-up goes on.
    try {
      outcome = step.run(db, cfg);
    } catch (const std::exception& e) {
      outcome = internal(e.what());
    }
    if (!outcome) {
      log::stdoutLine(
          fmt::format("[UPGRADE] {} failed (will retry on next start): {}", step.name, outcome.error().message()));
      return;
    }
    // Not recorded: the step runs again at the next start, which every step allows.
    (void)migrations.MarkApplied(step.name, database::now());
  }
}

}  // namespace korvel::upgrade
