/*
 * Recreates a hosting account from its decoded metadata document, replacing the existing account
 * of that name if there is one. The plan, the name checks and the disk room check run first,
 * because teardown cannot be undone. Then come the system user, the account row, a login, the
 * caller's data step and finally the sites, PHP pools, DNS records, databases, database users and
 * crontab. The account gets a new ID and so do its domains, which is why DNS records are remapped
 * before they are stored. From the data step on, failures are collected or logged and the work
 * continues.
 */
#include "backup/account_restore.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <optional>
#include <set>

#include "auth/session.h"
#include "backup/disk_room.h"
#include "common/log.h"
#include "common/text.h"
#include "common/time_text.h"
#include "database/account_store.h"
#include "database/domain_store.h"
#include "database/package_store.h"
#include "database/restore_store.h"
#include "database/uuid.h"
#include "system/crontab.h"
#include "system/dns_rules.h"
#include "system/linux_user.h"
#include "system/mariadb.h"
#include "system/nginx.h"
#include "system/panel_ssl.h"
#include "system/phpfpm.h"
#include "system/phpmyadmin.h"
#include "system/safety.h"
#include "system/site_folders.h"
#include "system/usage.h"

namespace korvel::backup {
namespace {

// Domain types a restored row may have; recreateDomains skips an entry with another type.
constexpr std::array<std::string_view, 3> kRestoreDomainTypes{"primary", "addon", "subdomain"};

std::string restoreLocalTime() { return text::dateTimeText(std::time(nullptr), text::Zone::Local); }

// Gives a shared null instead of throwing when the object or the key is missing, so callers can
// test the type directly. The result is a reference, normally into the object passed in, which
// must outlive it.
const nlohmann::json& restoreMember(const nlohmann::json& object, std::string_view key) {
  static const nlohmann::json kNull;
  if (!object.is_object()) return kNull;
  const auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

// A JSON number cut toward zero; nothing for anything else.
std::optional<std::int64_t> restoreWholeNumber(const nlohmann::json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (!value.is_number_float()) return std::nullopt;
  // 3600.9 becomes 3600 and -1.5 becomes -1.
  const double d = std::trunc(value.get<double>());
  // The bounds sit just inside the 64-bit range, because casting a double beyond it is undefined
  // behaviour. Infinities and NaN are refused first.
  if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

// The text form of an id: text as it is, any other value as its JSON.
std::string restoreIdText(const nlohmann::json& value) {
  // A numeric id 7 and the text "7" both give "7", so a domain and the DNS records that point to
  // it meet under one key. Dumping a string would add quotes and break that match.
  return value.is_string() ? value.get<std::string>()
                           : value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

template <std::size_t N>
bool restoreOneOf(const std::array<std::string_view, N>& set, std::string_view value) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

// Whether the new home takes what the data step states: the old home goes with its system user
// before anything is written, so its room counts as free and nothing of it counts as used.
Result<void> restoreRoomFor(database::DB& db, const database::RestoredAccount& row, bool replacing,
                            std::uint64_t homeBytes) {
  std::uint64_t free = TRY(FreeBeyondReserve(row.HomePath));
  // With 5 GB free and an old home of 3 GB, a replacing restore may count on 8 GB; a restore
  // without an old account gets only the 5.
  if (replacing) free = addBytes(free, system::DiskUsageBytes(row.HomePath));
  const HomeRoom room{.quotaMB = TRY(PackageQuotaMB(db, row.PackageID)), .usedBytes = 0, .freeBytes = free};
  return CheckHomeRoom(room, homeBytes, 0, "the restore");
}

}  // namespace

// A missing key, a null and a number all read as empty text, so callers validate the result and
// need no type check of their own.
std::string metadataText(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json& value = restoreMember(object, key);
  return value.is_string() ? value.get<std::string>() : std::string();
}

// Keeps one row per restore id: the message is appended to it, and the row is inserted when there
// is nothing to append to. restoreType and target matter only for that insertion. Database errors
// are dropped, so progress logging cannot stop a restore.
void logRestorationProgress(database::DB& db, std::string_view id, std::string_view restoreType,
                            std::string_view target, std::string_view status, std::string_view step,
                            std::string_view message) {
  const std::string time = restoreLocalTime();
  const std::string line = fmt::format("[{}] {}\n", time, message);
  database::RestoreStore store(db);
  // A failed append counts as zero rows and falls through to the insertion as well.
  if (store.AppendProgress(id, status, step, line).value_or(0) > 0) return;
  (void)store.InsertProgress({.ID = std::string(id),
                              .Timestamp = time,
                              .RestoreType = std::string(restoreType),
                              .Target = std::string(target),
                              .Status = std::string(status),
                              .CurrentStep = std::string(step),
                              .LogOutput = line});
}

// Gives the refusal text, or empty text when the name can stand beside the others. It looks both
// ways: "bob_x" clashes with an existing "bob", and "bob" with an existing "bob_x", while "bobby"
// and "bob" get along because the character after "bob" is not "_".
std::string restoreNameClash(std::string_view username, const std::vector<std::string>& otherUsernames) {
  for (const std::string& other : otherUsernames) {
    // When an account is being replaced its own name is in the list and must not count as a clash.
    if (other.empty() || other == username) continue;
    // The size comparison comes first so that the index after the shared part is within the name.
    const bool under = username.size() > other.size() && username.starts_with(other) && username[other.size()] == '_';
    const bool over = other.size() > username.size() && other.starts_with(username) && other[username.size()] == '_';
    if (under || over) {
      return fmt::format(
          "username {} cannot be restored beside the account {}: one name is the other followed by \"_\", so "
          "their databases would mix",
          username, other);
    }
  }
  return {};
}

// Looks up the account to replace and passes its ID on; an empty ID means there is none and
// teardown is skipped.
Result<void> AccountRestorer::performFullRestoreFrom(std::string_view username, nlohmann::json& metadata,
                                                     const DataRestoreStep& dataRestore, RestoredDatabases* databases,
                                                     std::uint64_t homeBytes) {
  TRY_VOID(system::CheckUsername(username));
  auto existing = database::AccountStore(db_).FindIDByUsername(username);
  // A failed lookup must not pass for "no such account": the restore would then go ahead without
  // removing the old one.
  if (!existing) return wrapped("read the account", existing.error());
  return performFullRestoreFrom(username, existing->value_or(""), metadata, dataRestore, databases, homeBytes);
}

// Works out the new account row by reading alone; nothing is written or removed. Unusable values
// from the document are replaced or cleared, while a bad name, a name clash or a failed read stops
// the restore.
Result<database::RestoredAccount> AccountRestorer::planRecreation(std::string_view username,
                                                                  const nlohmann::json& metadata) {
  // Refused before the old account is torn down: its user could not be made again.
  TRY_VOID(system::CheckNewAccountName(username));
  auto usernames = database::AccountStore(db_).Usernames();
  if (!usernames) return wrapped("read the accounts", usernames.error());
  if (const std::string clash = restoreNameClash(username, *usernames); !clash.empty()) return badInput(clash);
  const nlohmann::json& account = restoreMember(metadata, "account");
  // The ID is new even for a replaced account, so rows stored later must use row.ID and not an ID
  // from the document.
  database::RestoredAccount row{.ID = database::newUUID(),
                                .Username = std::string(username),
                                .Email = metadataText(account, "email"),
                                .Domain = metadataText(account, "domain"),
                                .PackageID = metadataText(account, "package_id"),
                                .HomePath = system::HomeDir(username)};
  // For the account bob the substitute is "bob@localhost".
  if (!system::ValidEmail(row.Email)) row.Email = std::string(username) + "@localhost";
  // The main domain is shown and matched as a host name; anything else is not kept, nor a name
  // of the panel itself, which no site of the account gets.
  if (!system::ValidDomain(row.Domain) || !system::RefusePanelHostName(row.Domain, cfg_)) row.Domain.clear();
  database::PackageStore packages(db_);
  auto exists = packages.Exists(row.PackageID);
  if (!exists) return wrapped("read the packages", exists.error());
  // A package that no longer exists gives way to the one CheapestID names. If it names none, the
  // ID from the document stays.
  if (!*exists) {
    auto cheapest = packages.CheapestID();
    if (!cheapest) return wrapped("read the packages", cheapest.error());
    if (const std::optional<std::string>& id = *cheapest; id.has_value()) row.PackageID = *id;
  }
  return row;
}

// Carries out the restore for a known existing ID, empty when there is no account to replace. An
// error before teardown leaves the old account in place. An error text that begins with "account
// recreated" means the new account exists but lacks some of its data.
Result<void> AccountRestorer::performFullRestoreFrom(std::string_view username, std::string_view existingID,
                                                     nlohmann::json& metadata, const DataRestoreStep& dataRestore,
                                                     RestoredDatabases* databases, std::uint64_t homeBytes) {
  TRY_VOID(system::CheckUsername(username));
  // Everything the recreation reads from the panel database is read before the old account is
  // touched: a failed read stops the restore with the account as it was.
  const database::RestoredAccount row = TRY(planRecreation(username, metadata));
  // Must come before teardown, which frees the old home but also makes it unrecoverable.
  TRY_VOID(restoreRoomFor(db_, row, !existingID.empty(), homeBytes));
  if (!existingID.empty()) {
    // A live database goes only for a dump that brings it back: the restore itself never loses one.
    static const std::set<std::string> kNoneLoaded;
    // Without a databases argument the set of loaded dumps is empty, so teardown drops no
    // database.
    std::vector<std::string> kept =
        TRY(teardownAccount(existingID, username, databases ? databases->loaded : kNoneLoaded));
    // Tells the caller which of the account's databases were left on the server instead of being
    // dropped.
    if (databases) databases->kept = std::move(kept);
  }

  // The system user comes before the row, so a failure here ends the restore without an account
  // row that has no user behind it.
  TRY_VOID(system::CreateLinuxUser(username));
  database::RestoreStore store(db_);
  TRY_VOID(store.InsertAccount(row));
  if (const nlohmann::json& users = restoreMember(metadata, "users"); users.is_array()) {
    for (const nlohmann::json& user : users) {
      const std::string hash = metadataText(user, "password_hash");
      // Only a bcrypt hash can serve as a panel login, so entries without one are passed over. The
      // first that has one becomes the single login, under the account's own name and email and
      // not those of the entry.
      if (!hash.starts_with("$2")) continue;
      (void)store.InsertLogin({.ID = database::newUUID(),
                               .Username = row.Username,
                               .Email = row.Email,
                               .PasswordHash = hash,
                               .AccountID = row.ID});
      break;
    }
  }

  // The step gets the home path once user and row exist. Its failure does not end the restore: the
  // sites and the rest are still set up, and the error is reported afterwards.
  const Result<void> restored = dataRestore(row.HomePath);
  if (!restored) log::stdoutLine(fmt::format("[RESTORE] {}: {}\n", username, restored.error().message()));
  const std::vector<std::string> problems = completeRecreation(metadata, row.ID, username);
  if (!restored && problems.empty()) {
    return wrapped("account recreated, but some data was not restored", restored.error());
  }
  if (restored && problems.empty()) return {};
  // The data step's error goes first. With "a" from it and "b" from the completion, the text ends
  // in "a; b".
  std::vector<std::string> all;
  if (!restored) all.push_back(restored.error().message());
  all.insert(all.end(), problems.begin(), problems.end());
  return internal("account recreated, but some data was not restored: " + text::join(all, "; "));
}

// Sets up what surrounds the restored data and returns the problems worth reporting. The order
// counts: domains come first because pools, vhosts and DNS records build on their rows, and
// databases are registered after the data step has loaded them. It changes the metadata, whose DNS
// records receive the new domain IDs.
std::vector<std::string> AccountRestorer::completeRecreation(nlohmann::json& metadata, std::string_view accountID,
                                                             std::string_view username) {
  std::vector<std::string> problems;
  const auto note = [&](const Result<void>& step) {
    if (!step) problems.push_back(step.error().message());
  };
  const std::map<std::string, std::string> idMap =
      recreateDomains(metadata, accountID, system::HomeDir(username), problems);
  // Each recreated site needs its PHP pool: the system user's removal took the old ones.
  std::set<std::string> versions{"default"};
  // Read back from the database and not from the document, so only domains that were really stored
  // ask for a pool. The set merges sites that share a version.
  if (auto sites = database::RestoreStore(db_).SitesOfAccount(accountID)) {
    for (const database::RestoredSite& site : *sites) {
      if (!site.PHPVersion.empty()) versions.insert(site.PHPVersion);
    }
  } else {
    problems.push_back("read the account's sites: " + sites.error().message());
  }
  (void)system::EnsureAccountDirs(username);
  for (const std::string& version : versions) {
    // A failed pool is logged and the others are still tried; it does not count among the returned
    // problems.
    if (auto pool = system::WritePHPPool(username, version); !pool) {
      log::stdoutLine(fmt::format("[RESTORE] PHP pool {}: {}\n", version, pool.error().message()));
    }
  }
  note(rewriteVhosts(accountID, username));

  // The membership test precedes the non-const operator[], which would add a missing member to the
  // document.
  if (metadata.is_object() && metadata.contains("dnsRecords") && metadata["dnsRecords"].is_array()) {
    for (nlohmann::json& record : metadata["dnsRecords"]) {
      if (!record.is_object() || !record.contains("domain_id")) continue;
      // Records whose domain was not recreated keep their old ID, and restoreDNS then drops them
      // because the account has no domain with that ID.
      if (const auto it = idMap.find(restoreIdText(record["domain_id"])); it != idMap.end()) {
        record["domain_id"] = it->second;
      }
    }
    note(restoreDNS(metadata, accountID));
  }
  // Goes by what the server holds now, so databases loaded by the data step and those kept by
  // teardown are both picked up.
  note(registerDatabases(accountID, username));
  if (const nlohmann::json& dbUsers = restoreMember(metadata, "dbUsers"); dbUsers.is_array()) {
    for (const nlohmann::json& dbUser : dbUsers) {
      if (!dbUser.is_object()) continue;
      // What comes back is advice for the log, such as a password to be set anew, and does not
      // make the restore count as incomplete.
      const std::string warning = restoreDBUser(metadata, accountID, username, metadataText(dbUser, "username"));
      if (!warning.empty()) log::stdoutLine(fmt::format("[RESTORE] {}\n", warning));
    }
  }
  // Empty text is not saved: the document uses it both for no crontab and for one that could not
  // be read.
  if (const std::string cron = metadataText(metadata, "cronJobs"); !cron.empty()) {
    (void)system::saveCrontab(username, cron);
  }
  (void)system::EnsureAccountDirs(username);
  return problems;
}

// Stores the document's usable domains under new IDs and returns the map from old ID to new.
// Malformed entries are skipped silently; a panel host name or a failed name lookup is added to
// problems.
std::map<std::string, std::string> AccountRestorer::recreateDomains(const nlohmann::json& metadata,
                                                                    std::string_view accountID, std::string_view home,
                                                                    std::vector<std::string>& problems) {
  std::map<std::string, std::string> idMap;
  const nlohmann::json& domains = restoreMember(metadata, "domains");
  if (!domains.is_array()) return idMap;
  database::DomainStore existing(db_);
  database::RestoreStore store(db_);
  for (const nlohmann::json& domain : domains) {
    if (!domain.is_object()) continue;
    const std::string name = metadataText(domain, "name");
    const std::string root = metadataText(domain, "document_root");
    const std::string type = metadataText(domain, "type");
    // A root nginx cannot be given would leave a row without a working site.
    if (!system::ValidDomain(name) || !system::IsWithin(home, root) || !system::SafeDocumentRoot(root)) continue;
    // The type comes from the document, so it is held to the known ones before it reaches a row.
    if (!restoreOneOf(kRestoreDomainTypes, type)) continue;
    if (auto own = system::RefusePanelHostName(name, cfg_); !own) {
      problems.push_back(fmt::format("domain {}: {}", name, own.error().message()));
      continue;
    }
    const Result<bool> taken = existing.NameExists(name);
    if (!taken) {
      problems.push_back(fmt::format("domain {}: {}", name, taken.error().message()));
      continue;
    }
    // A name already in use stays with its present holder, whether that is another account or an
    // earlier entry of this document. The skipped domain gets no map entry, so its DNS records are
    // left out too.
    if (*taken) continue;
    std::string php = metadataText(domain, "php_version");
    if (!system::ValidPHPVersion(php)) php = "default";
    std::string subdir = metadataText(domain, "docroot_subdir");
    // Without a usable subfolder the site is served from the document root itself.
    if (!system::ValidDocrootSubdir(subdir)) subdir.clear();
    const std::string id = database::newUUID();
    const Result<void> inserted = store.InsertDomain({.ID = id,
                                                      .AccountID = std::string(accountID),
                                                      .Name = name,
                                                      .Type = type,
                                                      .DocumentRoot = root,
                                                      .DocrootSubdir = subdir,
                                                      .PHPVersion = php});
    // Only stored domains enter the map, so no DNS record is pointed at an ID without a row.
    if (inserted && domain.contains("id")) idMap[restoreIdText(domain["id"])] = id;
  }
  return idMap;
}

// Removes the old account's vhosts, databases, database users, system user and rows, and returns
// the databases it left alone. Only the reads at the start can fail the call; results of the
// removals are ignored so that one stubborn item does not stop the others.
Result<std::vector<std::string>> AccountRestorer::teardownAccount(std::string_view accountID, std::string_view username,
                                                                  const std::set<std::string>& replaced) {
  // Read first: without the full list of accounts a database of bob_x could pass for one of bob's.
  database::RestoreStore store(db_);
  // The site list has to be taken before the account's rows are deleted, since it supplies the
  // vhost names to remove.
  auto sites = store.SitesOfAccount(accountID);
  if (!sites) return wrapped("read the account's sites", sites.error());
  auto usernames = database::AccountStore(db_).Usernames();
  if (!usernames) return wrapped("read the accounts", usernames.error());

  for (const database::RestoredSite& site : *sites) (void)system::RemoveNginxConfig(site.Name, cfg_.NginxConfigDir);
  (void)system::DropAccountPMAUsers(db_, accountID);
  // A shared prefix does not prove ownership: bob_x_shop starts with "bob_" but can belong to an
  // account bob_x. The full list of names settles it.
  const auto own = [&](const std::string& name) { return system::owningAccount(name, *usernames) == username; };
  std::vector<std::string> kept;
  if (auto databases = system::ListDatabasesWithPrefix(username)) {
    for (const std::string& name : *databases) {
      if (!own(name) || system::isSystemSchema(name)) continue;
      // Only a name the loader takes can come back, so no other goes, whatever the dump list says.
      if (replaced.contains(name) && system::ValidDBName(name)) {
        (void)system::DropDatabase(name);
      } else {
        // Holds databases without a loaded dump as well as names the loader would refuse.
        kept.push_back(name);
      }
    }
  }
  if (auto dbUsers = system::ListUsersWithPrefix(username)) {
    for (const std::string& name : *dbUsers) {
      if (own(name) && !system::isReservedDBUser(name)) (void)system::DropDBUser(name);
    }
  }
  // The user named exactly like the account is dropped by its own call, so this does not depend on
  // the prefix listing having worked.
  if (!system::isReservedDBUser(username)) (void)system::DropDBUser(username);
  (void)system::DeleteLinuxUser(username);
  (void)store.DeleteAccountRows(accountID);
  return kept;
}

// Opens each site's folder to the web server and writes its nginx config. Only a failed read of
// the site list is returned; trouble with a single site is logged and the next one follows.
Result<void> AccountRestorer::rewriteVhosts(std::string_view accountID, std::string_view username) {
  auto sites = database::RestoreStore(db_).SitesOfAccount(accountID);
  if (!sites) return wrapped("read the account's sites", sites.error());
  for (const database::RestoredSite& site : *sites) {
    // A document root /home/bob/site with the subfolder public gives /home/bob/site/public.
    const std::string root =
        site.DocrootSubdir.empty() ? site.DocumentRoot : site.DocumentRoot + "/" + site.DocrootSubdir;
    // Restored files carry the groups and modes of their copy, not the web server's group that
    // the site needs.
    const Result<void> opened = system::OpenSiteFolderToWebServer(username, root, system::SiteFolderReach::Tree);
    if (!opened) log::stdoutLine(fmt::format("[RESTORE] site folder {}: {}\n", root, opened.error().message()));
    if (auto written = system::WriteNginxConfig(site.Name, root, cfg_.NginxConfigDir, site.PHPVersion); !written) {
      log::stdoutLine(fmt::format("[RESTORE] vhost {}: {}\n", site.Name, written.error().message()));
    }
  }
  return {};
}

// Adds a panel row for each of the account's databases that has none yet, leaving existing rows as
// they are.
Result<void> AccountRestorer::registerDatabases(std::string_view accountID, std::string_view username) {
  auto databases = system::ListDatabasesWithPrefix(username);
  // If the server cannot list its databases, nothing is registered and the step counts as done.
  if (!databases) return {};
  auto usernames = database::AccountStore(db_).Usernames();
  if (!usernames) return wrapped("read the accounts", usernames.error());
  database::RestoreStore store(db_);
  for (const std::string& name : *databases) {
    // The same ownership rule as in teardownAccount, so a database of bob_x is not entered under
    // bob.
    if (system::owningAccount(name, *usernames) != username || system::isSystemSchema(name)) continue;
    (void)store.InsertDatabaseIfMissing(database::newUUID(), accountID, name);
  }
  return {};
}

// Recreates one database user with its stored password hash, or with a random password when that
// is not possible. Returns empty text when the hash was used, otherwise a line for the log.
std::string AccountRestorer::restoreDBUser(const nlohmann::json& metadata, std::string_view accountID,
                                           std::string_view username, std::string_view dbUser) {
  // For the account bob this takes "bob" and "bob_shop" but not "bobby". The name comes from the
  // document, so it is tested before anything is created on the server.
  const bool owned = dbUser == username || (dbUser.size() > username.size() && dbUser.starts_with(username) &&
                                            dbUser[username.size()] == '_');
  if (!system::ValidDBUser(dbUser) || !owned || system::isReservedDBUser(dbUser)) {
    return fmt::format("skipped database user {} (not owned by account)", dbUser);
  }
  std::string hash;
  if (const nlohmann::json& dbUsers = restoreMember(metadata, "dbUsers"); dbUsers.is_array()) {
    for (const nlohmann::json& entry : dbUsers) {
      // If several entries carry this name the last one decides, even when it has no hash.
      if (entry.is_object() && metadataText(entry, "username") == dbUser) hash = metadataText(entry, "password_hash");
    }
  }
  std::string warning;
  // An absent hash and one the server does not accept lead to the same fallback.
  if (hash.empty() || !system::CreateDBUserWithHash(dbUser, hash, username)) {
    auto password = system::RandomPassword(24);
    Result<void> made =
        password ? system::EnsureDBUser(dbUser, *password, username) : Result<void>(std::unexpected(password.error()));
    if (!made) return fmt::format("database user {}: {}", dbUser, made.error().message());
    // The random password is not passed on to anyone, so the account's owner has to set a new one
    // before the user can be used.
    warning = fmt::format("database user {} had no stored hash; set a new password for it in Databases", dbUser);
  }
  (void)database::RestoreStore(db_).InsertDBUserIfMissing(database::newUUID(), accountID, dbUser);
  return warning;
}

// Replaces the DNS records of the account's domains with those of the document. It expects
// domain_id values already mapped to the new IDs, as completeRecreation leaves them.
Result<void> AccountRestorer::restoreDNS(const nlohmann::json& metadata, std::string_view accountID) {
  database::RestoreStore store(db_);
  auto read = store.DomainIDsOfAccount(accountID);
  if (!read) return wrapped("DNS records were not restored: read the account's domains", read.error());
  const std::vector<std::string>& ids = *read;
  // Clearing first keeps records from doubling. It happens only once the domain IDs have been
  // read, so a failed read deletes nothing.
  for (const std::string& id : ids) (void)store.DeleteDNSOfDomain(id);
  const nlohmann::json& records = restoreMember(metadata, "dnsRecords");
  if (!records.is_array()) return {};
  for (const nlohmann::json& record : records) {
    if (!record.is_object()) continue;
    // A TTL of 300.7 is stored as 300, while a missing one or the text "300" becomes 3600. A
    // priority that is not a number stays unset instead of turning into 0.
    database::RestoredDNSRecord r{.DomainID = metadataText(record, "domain_id"),
                                  .Type = metadataText(record, "type"),
                                  .Name = metadataText(record, "name"),
                                  .Content = metadataText(record, "content"),
                                  .TTL = restoreWholeNumber(restoreMember(record, "ttl")).value_or(3600),
                                  .Priority = restoreWholeNumber(restoreMember(record, "priority"))};
    // The checks of the DNS routes hold here too: an archive is no way around them.
    if (std::find(ids.begin(), ids.end(), r.DomainID) == ids.end() || !system::AllowedDNSType(r.Type) ||
        !system::DNSRecordTextFits(r.Name, r.Content)) {
      // The record is dropped without a report and the remaining ones are still stored.
      continue;
    }
    (void)store.InsertDNS(database::newUUID(), r);
  }
  return {};
}

}  // namespace korvel::backup
