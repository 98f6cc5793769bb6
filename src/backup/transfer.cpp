// The Linux form of one account's transfer: the account is fetched from the source over the
// confirmed SSH connection into the job's scratch folder, then made here through the account
// recreation, its files written as the new user with every escaping entry refused and its dumps
// loaded by the limited loader. cPanel accounts come as the cpmove archive the source's own
// pkgacct makes; Korvel and Centmin Mod accounts as a tar stream of the site folder, one
// mysqldump per database, the database users with their password hashes and (Korvel) the user's
// crontab and the domain's DNS records. What comes from the source is counted as it arrives
// against one budget for the whole account (its home and every dump): the receiving package's
// disk quota, never more than the free disk space less the reserve, and cut off past it. The
// commands sent to the source and the checks of what it answers are system/transfer_source's;
// password hashes travel only in command output and SQL input, never in argv or logs.
// The jobs themselves run one task each and live in memory only.
#include "backup/transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <utility>

#include "auth/password.h"
#include "backup/account_restore.h"
#include "backup/archive_restore.h"
#include "backup/cpanel_restore.h"
#include "backup/disk_room.h"
#include "backup/foreign_archive.h"
#include "common/background.h"
#include "common/escape.h"
#include "common/log.h"
#include "config/paths.h"
#include "database/account_store.h"
#include "database/dns_store.h"
#include "database/package_store.h"
#include "database/uuid.h"
#include "system/dns_rules.h"
#include "system/files.h"
#include "system/host_form.h"
#include "system/mariadb.h"
#include "system/safety.h"
#include "system/transfer_source.h"

namespace korvel::backup {
namespace {

constexpr std::string_view kDevFormRefusal = "Transfers only run on the server";

void devFormTransferOne(const StartTransferRequest& /*request*/, const TransferAccountInput& /*account*/,
                        const std::string& /*scratch*/,
                        const std::function<void(std::string_view, std::string_view)>& set) {
  set(kTransferFailed, kDevFormRefusal);
}

Result<std::string> makeTransferScratch() {
  std::string pattern = (std::filesystem::path(config::PrivateTmpDir()) / "transfer-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return failErrno("create scratch folder");
  return pattern;
}

using TransferSet = std::function<void(std::string_view, std::string_view)>;

// A database user of the source with its native password hash ("" when the source gave none
// usable; it then gets a new random password).
using TransferDbUser = system::SourceDbUser;

// What was fetched of a Korvel or Centmin Mod account.
struct TransferFetched {
  std::string homeArchive;  // tar of the site folder
  std::string homeSubdir;   // where it goes in the new home: "" (the home) or "public_html"
  std::vector<std::pair<std::string, std::string>> dumps;  // database here, local dump file
  std::vector<TransferDbUser> dbUsers;                     // names as on the source
  nlohmann::json dnsRecords = nlohmann::json::array();     // the domain's records, names relative
  std::string crontab;
  std::vector<std::string> problems;  // parts the source did not give
};

// One budget for everything a transfer brings from the source: the home's stream and every
// database dump draw on it in turn, so that N databases cannot bring N times the allowance.
class TransferBudget {
 public:
  TransferBudget(std::uint64_t bytes, std::string what) : total_(bytes), left_(bytes), what_(std::move(what)) {}
  std::uint64_t total() const { return total_; }
  const std::string& what() const { return what_; }
  // The cap of the next stream. A stream capped at 0 would be unbounded, so an empty budget refuses.
  Result<std::uint64_t> next() const {
    if (left_ == 0) return fail(ErrorKind::Quota, exceeded());
    return left_;
  }
  // Draws what a finished download holds.
  Result<void> spend(const std::string& file) {
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0) return failErrno("stat", file);
    left_ -= std::min(left_, static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0)));
    return {};
  }
  std::string exceeded() const {
    return fmt::format(
        "the account's files are larger than {} ({} MiB); the transfer was stopped and the partial "
        "download removed",
        what_, total_ >> 20);
  }

 private:
  std::uint64_t total_;
  std::uint64_t left_;
  std::string what_;
};

// What the receiving account's package leaves of its disk quota (0: no quota).
Result<std::uint64_t> transferQuotaBytes(database::DB& db, const StartTransferRequest& request) {
  if (request.targetType == "existing") {
    const std::optional<database::AccountSummary> receiver =
        TRY(database::AccountStore(db).Summary(request.targetAccount));
    if (!receiver) return notFound("the receiving account does not exist");
    if (receiver->DiskQuotaMB <= 0) return 0;
    if (receiver->DiskUsedMB >= receiver->DiskQuotaMB) {
      return fail(ErrorKind::Quota, "the receiving account has no disk quota left");
    }
    return static_cast<std::uint64_t>(receiver->DiskQuotaMB - receiver->DiskUsedMB) << 20;
  }
  const std::optional<std::string> cheapest = TRY(database::PackageStore(db).CheapestID());
  if (!cheapest) return 0;
  return static_cast<std::uint64_t>(TRY(PackageQuotaMB(db, *cheapest))) << 20;
}

bool transferSameFileSystem(const std::string& a, const std::string& b) {
  struct stat first {};
  struct stat second {};
  return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev;
}

// The transfer's budget: what the receiving package's quota leaves, and never more than the free
// space (less the reserve) of the scratch folder the downloads land in and of the homes they are
// written out to. On one file system the downloads stay there while the account is written out
// of them, so each copy gets half of its room.
Result<TransferBudget> transferBudgetOf(database::DB& db, const StartTransferRequest& request,
                                        const std::string& scratch) {
  const std::uint64_t quota = TRY(transferQuotaBytes(db, request));
  const std::uint64_t homeFree = TRY(FreeBeyondReserve(config::homeBase()));
  const std::uint64_t scratchFree = TRY(FreeBeyondReserve(scratch));
  const std::uint64_t free = transferSameFileSystem(config::homeBase(), scratch) ? std::min(homeFree, scratchFree) / 2
                                                                                 : std::min(homeFree, scratchFree);
  const std::string space =
      fmt::format("the free disk space less the {} the server keeps free", bytesText(kDiskReserveBytes));
  if (free == 0) return fail(ErrorKind::Quota, "the server has no disk space left for the account (" + space + ")");
  if (quota > 0 && quota <= free) {
    return TransferBudget(quota, request.targetType == "existing" ? "what is left of the receiving account's disk quota"
                                                                  : "the disk quota of the new account's package");
  }
  return TransferBudget(free, space);
}

// A download cut off at the cap becomes the account's clear refusal.
Result<void> transferCapped(const Result<void>& fetched, const TransferBudget& budget) {
  if (fetched || fetched.error().kind() != ErrorKind::Quota) return fetched;
  return fail(ErrorKind::Quota, budget.exceeded());
}

// What the site's files may state once its dumps are loaded: a tar can state more than it holds
// (a sparse file), so the files are held to the budget the dumps leave.
Result<std::uint64_t> transferFilesCap(const TransferBudget& budget,
                                       const std::vector<std::pair<std::string, std::string>>& dumps) {
  std::uint64_t dumped = 0;
  for (const auto& [database, file] : dumps) {
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0) return failErrno("stat", file);
    dumped = addBytes(dumped, static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0)));
  }
  if (dumped >= budget.total()) return fail(ErrorKind::Quota, budget.exceeded());
  return budget.total() - dumped;
}

// One stream from the source into `file`, capped at what the budget has left and drawn from it.
Result<void> transferDraw(TransferBudget& budget, const std::string& file,
                          const std::function<Result<void>(std::uint64_t cap)>& stream) {
  const std::uint64_t cap = TRY(budget.next());
  TRY_VOID(transferCapped(stream(cap), budget));
  return budget.spend(file);
}

Result<void> transferLoadDump(const std::string& database, const std::string& file) {
  const system::FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return failErrno("open", file);
  std::string buffer(std::size_t{1} << 18, '\0');
  return system::ImportDatabaseDump(database, [&]() -> Result<std::string> {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) return failErrno("read", file);
    return buffer.substr(0, static_cast<std::size_t>(n));
  });
}

// cPanel: pkgacct packs the account on the source into a private folder; its archive is fetched
// and the folder removed again.
Result<std::string> fetchWhmAccount(const system::RemoteSSH& source, const std::string& user,
                                    const std::string& scratch, TransferBudget& budget) {
  const std::string folder = TRY(system::PackWhmSourceAccount(source, user));
  const std::string local = scratch + "/cpmove-" + user + ".tar.gz";
  const Result<void> fetched = transferDraw(budget, local, [&](std::uint64_t cap) {
    return system::FetchWhmSourceArchive(source, folder, user, local, cap);
  });
  system::RemovePackedFolder(source, folder);
  if (!fetched) return std::unexpected(fetched.error());
  return local;
}

// A Korvel account's databases (those the account owns), crontab and DNS records; what the source
// did not give becomes a problem of the transfer.
void fetchKorvelParts(const system::RemoteSSH& source, const TransferAccountInput& account,
                      std::vector<std::pair<std::string, std::string>>& databases, TransferFetched& fetched) {
  for (std::string& name : system::ListKorvelSourceDatabases(source, account.username)) {
    databases.emplace_back(name, name);
  }
  fetched.crontab = system::ReadKorvelSourceCrontab(source, account.username);
  if (!account.domain.empty()) {
    if (auto records = system::ReadKorvelSourceDNS(source, account.domain); records) {
      fetched.dnsRecords = std::move(*records);
    } else {
      fetched.problems.push_back("DNS records not read from the source: " + records.error().message());
    }
  }
  if (auto users = system::ReadKorvelSourceDbUsers(source, account.username); users) {
    fetched.dbUsers = std::move(*users);
  } else {
    fetched.problems.push_back("database users not read from the source: " + users.error().message());
  }
}

Result<TransferFetched> fetchSiteAccount(const system::RemoteSSH& source, const StartTransferRequest& request,
                                         const TransferAccountInput& account, const std::string& scratch,
                                         TransferBudget& budget) {
  TransferFetched fetched;
  const std::string base = scratch + "/" + account.username;
  TRY_VOID(system::makeDirectories(base, 0700));
  // Plain tar: the stream counted against the cap is the size of the files themselves.
  fetched.homeArchive = base + "/home.tar";
  std::vector<std::pair<std::string, std::string>> databases;  // source name, name here
  if (request.sourceType == "centminmod") {
    const std::string site = "/home/nginx/domains/" + account.domain + "/public";
    TRY_VOID(transferDraw(budget, fetched.homeArchive, [&](std::uint64_t cap) {
      return system::StreamSourceFolder(source, site, fetched.homeArchive, cap);
    }));
    fetched.homeSubdir = "public_html";
    if (!account.database.empty()) {
      databases.emplace_back(account.database, (account.username + "_" + account.database).substr(0, 64));
      if (auto users = system::ReadCentminSourceDbUsers(source, account.database); users) {
        fetched.dbUsers = std::move(*users);
      } else {
        fetched.problems.push_back("database users not read from the source: " + users.error().message());
      }
    }
  } else {
    const std::string home = "/home/" + account.username;
    TRY_VOID(transferDraw(budget, fetched.homeArchive, [&](std::uint64_t cap) {
      return system::StreamSourceFolder(source, home, fetched.homeArchive, cap);
    }));
    fetchKorvelParts(source, account, databases, fetched);
  }
  for (const auto& [remote, here] : databases) {
    const std::string file = fmt::format("{}/{}.sql", base, here);
    TRY_VOID(transferDraw(budget, file,
                          [&](std::uint64_t cap) { return system::DumpSourceDatabase(source, remote, file, cap); }));
    fetched.dumps.emplace_back(here, file);
  }
  return fetched;
}

// The name a database user of the source takes in the receiving account: the users of a Korvel
// source keep theirs (they already begin with the account's name), others are put behind the
// account's name and "_". Empty when that name is too long for MariaDB.
std::string transferDbUserName(std::string_view user, std::string_view account, bool keep) {
  const std::string name = keep ? std::string(user) : fmt::format("{}_{}", account, user);
  return system::ValidDBUser(name) ? name : std::string();
}

Result<std::string> restoreSiteAccount(database::DB& db, const config::Config& cfg, const StartTransferRequest& request,
                                       const TransferAccountInput& account, const TransferFetched& fetched,
                                       const TransferBudget& budget) {
  nlohmann::json metadata{{"format", 2},
                          {"account", {{"username", account.username}, {"email", ""}, {"domain", account.domain}}},
                          {"domains", nlohmann::json::array()},
                          {"dnsRecords", nlohmann::json::array()},
                          {"dbUsers", nlohmann::json::array()},
                          {"cronJobs", fetched.crontab}};
  std::vector<std::string> problems = fetched.problems;
  const bool keepNames = request.sourceType != "centminmod";
  for (const TransferDbUser& user : fetched.dbUsers) {
    const std::string name = transferDbUserName(user.name, account.username, keepNames);
    if (name.empty()) {
      problems.push_back("database user " + user.name + " not moved: its name here would be too long");
      continue;
    }
    // Only the account's own users come (the recreation would pass over any other).
    if (name != account.username && !name.starts_with(account.username + "_")) continue;
    metadata["dbUsers"].push_back({{"username", name}, {"password_hash", user.hash}});
  }
  if (!account.domain.empty()) {
    for (const nlohmann::json& record : fetched.dnsRecords) {
      if (!record.is_object() || !system::AllowedDNSType(metadataText(record, "type")) ||
          !system::DNSRecordTextFits(metadataText(record, "name"), metadataText(record, "content"))) {
        continue;
      }
      nlohmann::json moved = record;
      moved["domain_id"] = "d0";
      metadata["dnsRecords"].push_back(std::move(moved));
    }
    metadata["domains"].push_back({{"id", "d0"},
                                   {"name", account.domain},
                                   {"type", "primary"},
                                   {"document_root", system::HomeDir(account.username) + "/public_html"},
                                   {"docroot_subdir", ""},
                                   {"php_version", "default"}});
  }
  if (!request.targetPassword.empty()) {
    const std::string hash = TRY(auth::HashPassword(request.targetPassword));
    metadata["users"] = nlohmann::json::array({{{"username", account.username}, {"password_hash", hash}}});
  }
  std::size_t files = 0;
  std::size_t loaded = 0;
  const std::uint64_t filesCap = TRY(transferFilesCap(budget, fetched.dumps));
  TRY_VOID(AccountRestorer(db, cfg).performFullRestoreFrom(
      account.username, metadata, [&](const std::string& home) -> Result<void> {
        const std::string target = fetched.homeSubdir.empty() ? home : home + "/" + fetched.homeSubdir;
        auto extracted = backup::ExtractForeignTree(fetched.homeArchive, "", target, account.username, filesCap);
        if (!extracted) return std::unexpected(extracted.error());
        files = extracted->written;
        for (const std::string& refused : extracted->refused) problems.push_back("refused " + refused);
        for (const auto& [database, file] : fetched.dumps) {
          if (auto done = transferLoadDump(database, file); !done) {
            problems.push_back(done.error().message());
          } else {
            ++loaded;
          }
        }
        return backup::restoreProblemsResult(problems);
      }));
  return fmt::format("{} files and folders, {} databases, {} database users, {} DNS records", files, loaded,
                     metadata["dbUsers"].size(), metadata["dnsRecords"].size());
}

// The name an account's database takes in the receiving account: the source's own prefix
// (the source user and "_") replaced by the receiving user's, or the whole name put behind it.
std::string transferRenamedDatabase(std::string_view database, std::string_view sourceUser, std::string_view receiver) {
  std::string_view suffix = database;
  if (suffix.size() > sourceUser.size() + 1 && suffix.starts_with(sourceUser) && suffix[sourceUser.size()] == '_') {
    suffix.remove_prefix(sourceUser.size() + 1);
  }
  return fmt::format("{}_{}", receiver, suffix).substr(0, 64);
}

// The databases and database users of a cpmove archive for a site attached to another account:
// the account's own dumps loaded under the receiver's prefix (the number loaded), the users of
// its grants added to `users` with their names as in the archive.
Result<std::size_t> transferCpmoveDatabases(const std::string& archivePath, const std::string& sourceUser,
                                            const std::string& receiver, std::vector<TransferDbUser>& users,
                                            std::vector<std::string>& problems) {
  backup::ForeignReader reader = TRY(backup::openForeignTar(archivePath));
  const std::string top = "cpmove-" + sourceUser + "/";
  const std::string prefix = top + "mysql/";
  std::size_t loaded = 0;
  TRY_VOID(
      backup::eachForeignEntry(reader.get(), [&](archive_entry* /*entry*/, const std::string& name) -> Result<void> {
        if (name == top + "mysql.sql") {
          const std::string grants = TRY(backup::readForeignEntry(reader.get(), name, std::size_t{1} << 20));
          for (GrantUser& user : mysqlGrantUsers(grants)) users.push_back({std::move(user.user), std::move(user.hash)});
          return {};
        }
        if (!name.starts_with(prefix) || !name.ends_with(".sql") ||
            name.find('/', prefix.size()) != std::string::npos) {
          return {};
        }
        const std::string database = name.substr(prefix.size(), name.size() - prefix.size() - 4);
        if (!backup::accountOwnsDatabase(sourceUser, database)) {
          problems.push_back("skipped database not owned by account: " + database);
          return {};
        }
        const std::string renamed = transferRenamedDatabase(database, sourceUser, receiver);
        if (!system::ValidDBName(renamed)) {
          problems.push_back("skipped database " + database + ": no valid name here");
        } else if (auto imported = backup::importSQLFromZip(reader.get(), renamed); !imported) {
          problems.push_back(imported.error().message());
        } else {
          ++loaded;
        }
        return {};
      }));
  return loaded;
}

// The source's DNS records of a domain stored for the domain made here, under the checks of the
// DNS routes; the number stored.
std::size_t transferStoreDNS(database::DB& db, const std::string& domainID, const nlohmann::json& records) {
  database::DNSStore store(db);
  std::size_t stored = 0;
  for (const nlohmann::json& record : records) {
    if (!record.is_object()) continue;
    database::DNSRecord r{.ID = database::newUUID(),
                          .DomainID = domainID,
                          .Type = metadataText(record, "type"),
                          .Name = metadataText(record, "name"),
                          .Content = metadataText(record, "content"),
                          .TTL = 3600,
                          .Priority = std::nullopt,
                          .CreatedAt = std::nullopt};
    if (const auto ttl = record.find("ttl"); ttl != record.end() && ttl->is_number_integer() && *ttl > 0) {
      r.TTL = ttl->get<std::int64_t>();
    }
    if (const auto priority = record.find("priority"); priority != record.end() && priority->is_number_integer()) {
      r.Priority = priority->get<std::int64_t>();
    }
    if (!system::AllowedDNSType(r.Type) || !system::DNSRecordTextFits(r.Name, r.Content)) continue;
    if (store.Insert(r)) ++stored;
  }
  return stored;
}

// The site of a transferred account as an addon domain of an existing account: the domain made
// with its own folder in the receiving home, the site's files written there as the receiving
// user, the dumps loaded into databases and the database users made under the receiver's prefix
// (a user of that name already there is left as it is), the DNS records stored for the domain.
Result<std::string> attachToAccount(database::DB& db, const config::Config& cfg, const AddSiteDomain& addDomain,
                                    const StartTransferRequest& request, const TransferAccountInput& account,
                                    const std::string& scratch, const TransferSet& set) {
  const std::optional<std::string> receiver = TRY(database::AccountStore(db).Username(request.targetAccount));
  if (!receiver) return notFound("the receiving account does not exist");
  if (account.domain.empty()) return badInput("a transfer into an existing account needs the site's domain");
  const system::RemoteSSH source = request.remote();
  set("downloading", "Fetching the site from the source");
  std::string archive;
  std::string prefix;
  TransferFetched fetched;
  TransferBudget budget = TRY(transferBudgetOf(db, request, scratch));
  if (request.sourceType == "whm") {
    archive = TRY(fetchWhmAccount(source, account.username, scratch, budget));
    prefix = "cpmove-" + account.username + "/homedir/public_html/";
  } else {
    fetched = TRY(fetchSiteAccount(source, request, account, scratch, budget));
    archive = fetched.homeArchive;
    prefix = request.sourceType == "korvel" ? "public_html/" : "";
  }
  const std::vector<std::pair<std::string, std::string>>& dumps = fetched.dumps;
  std::uint64_t filesCap = budget.total();
  if (request.sourceType == "whm") {
    // The cpmove archive came compressed: its files and dumps are counted as they state.
    const CpmoveSizes stated = TRY(cpmoveStatedSizes(archive, prefix));
    TRY_VOID(checkCpmoveRoom(stated, budget.total()));
  } else {
    filesCap = TRY(transferFilesCap(budget, dumps));
  }
  set("restoring", "Adding the site to the account " + *receiver);
  const std::string domainID = TRY(addDomain(request.targetAccount, account.domain));
  const std::string folder = system::HomeDir(*receiver) + "/" + account.domain;
  const backup::ForeignExtraction extracted =
      TRY(backup::ExtractForeignTree(archive, prefix, folder, *receiver, filesCap));
  std::vector<std::string> problems = fetched.problems;
  for (const std::string& refused : extracted.refused) problems.push_back("refused " + refused);
  std::size_t loaded = 0;
  if (request.sourceType == "whm") {
    loaded = TRY(transferCpmoveDatabases(archive, account.username, *receiver, fetched.dbUsers, problems));
  }
  for (const auto& [database, file] : dumps) {
    const std::string renamed = transferRenamedDatabase(database, account.username, *receiver);
    if (!system::ValidDBName(renamed)) {
      problems.push_back("skipped database " + database + ": no valid name here");
      continue;
    }
    if (auto done = transferLoadDump(renamed, file); !done) {
      problems.push_back(done.error().message());
    } else {
      ++loaded;
    }
  }
  AccountRestorer restorer(db, cfg);
  if (loaded > 0) {
    if (auto registered = restorer.registerDatabases(request.targetAccount, *receiver); !registered) {
      problems.push_back(registered.error().message());
    }
  }
  std::size_t users = 0;
  for (const TransferDbUser& user : fetched.dbUsers) {
    // Korvel and cPanel users carry the source account's prefix; Centmin Mod's carry none.
    const std::string renamed = request.sourceType == "centminmod"
                                    ? transferDbUserName(user.name, *receiver, false)
                                    : transferRenamedDatabase(user.name, account.username, *receiver);
    if (renamed.empty() || !system::ValidDBUser(renamed)) {
      problems.push_back("database user " + user.name + " not moved: its name here would be too long");
      continue;
    }
    if (system::DBUserExists(renamed).value_or(true)) {
      problems.push_back("database user " + renamed + " already exists here and was left as it is");
      continue;
    }
    const nlohmann::json metadata{
        {"dbUsers", nlohmann::json::array({{{"username", renamed}, {"password_hash", user.hash}}})}};
    const std::string warning = restorer.restoreDBUser(metadata, request.targetAccount, *receiver, renamed);
    if (system::DBUserExists(renamed).value_or(false)) {
      ++users;
    } else {
      problems.push_back(warning);
    }
  }
  const std::size_t records = transferStoreDNS(db, domainID, fetched.dnsRecords);
  TRY_VOID(backup::restoreProblemsResult(problems));
  return fmt::format("{} added to {}: {} files and folders, {} databases, {} database users, {} DNS records",
                     account.domain, *receiver, extracted.written, loaded, users, records);
}

}  // namespace

TransferOne linuxTransferOne(database::DB& db, const config::Config& cfg, AddSiteDomain addDomain) {
  return [&db, &cfg, addDomain = std::move(addDomain)](const StartTransferRequest& request,
                                                       const TransferAccountInput& account, const std::string& scratch,
                                                       const TransferSet& set) {
    if (request.targetType == "existing") {
      Result<std::string> attached = attachToAccount(db, cfg, addDomain, request, account, scratch, set);
      set(attached ? "completed" : kTransferFailed, attached ? *attached : attached.error().message());
      return;
    }
    if (auto taken = database::AccountStore(db).FindIDByUsername(account.username); !taken || *taken) {
      set(kTransferFailed,
          taken ? fmt::format("account {} already exists on this server", account.username) : taken.error().message());
      return;
    }
    const system::RemoteSSH source = request.remote();
    set("downloading", "Fetching the account from the source");
    Result<std::string> summary = [&]() -> Result<std::string> {
      TransferBudget budget = TRY(transferBudgetOf(db, request, scratch));
      if (request.sourceType == "whm") {
        const std::string archive = TRY(fetchWhmAccount(source, account.username, scratch, budget));
        set("restoring", "Recreating the account");
        return restoreCpmoveArchive(db, cfg, archive, account.username, request.targetPassword, budget.total());
      }
      const TransferFetched fetched = TRY(fetchSiteAccount(source, request, account, scratch, budget));
      set("restoring", "Recreating the account");
      return restoreSiteAccount(db, cfg, request, account, fetched, budget);
    }();
    if (summary) {
      set("completed", *summary);
    } else {
      set(kTransferFailed, summary.error().message());
    }
  };
}

system::RemoteSSH ConnectRequest::remote() const {
  system::RemoteSSH r;
  r.Host = hostname;
  r.Port = sshPort == 0 ? 22 : static_cast<int>(sshPort);
  r.User = sshUser.empty() ? "root" : sshUser;
  r.Password = sshPass.empty() ? password : sshPass;
  r.HostKey = sshHostKey;
  return r;
}

system::WhmQuery ConnectRequest::whm() const {
  return {.host = hostname,
          .port = static_cast<int>(port),
          .username = username,
          .password = password,
          .apiToken = apiToken,
          .insecureTls = insecureTls};
}

std::string passwordPolicy(std::string_view password) {
  if (password.size() < 12) return "Password must be at least 12 characters";
  if (!system::ValidSecretText(password)) return "Password contains invalid characters";
  return "";
}

Transfers::Transfers(database::DB& db, const config::Config& cfg, AddSiteDomain addDomain)
    : transferOne_(system::devMode() ? TransferOne(devFormTransferOne)
                                     : linuxTransferOne(db, cfg, std::move(addDomain))) {}

std::string Transfers::start(const StartTransferRequest& in) {
  auto job = std::make_shared<TransferJob>();
  job->id = database::newUUID();
  job->status = kTransferRunning;
  job->sourceType = in.sourceType;
  job->sourceHost = in.hostname;
  job->startedAt = database::now();
  for (const TransferAccountInput& a : in.accounts) job->accounts.push_back({a.username, a.domain, "queued", ""});
  {
    const std::lock_guard held(lock_);
    jobs_.emplace(job->id, job);
  }
  startBackgroundTask(
      "transfer", [this, job, request = in] { processTransfer(job, request); },
      [this, job](std::string_view what) {
        log::printf("[TRANSFER] job {}: {}", job->id, what);
        const std::lock_guard held(lock_);
        job->status = kTransferFailed;
        job->error = "the transfer stopped unexpectedly";
        job->completedAt = database::now();
      });
  return job->id;
}

std::optional<TransferJob> Transfers::job(std::string_view id) {
  const std::lock_guard held(lock_);
  const auto found = jobs_.find(id);
  if (found == jobs_.end()) return std::nullopt;
  return *found->second;
}

std::vector<TransferJob> Transfers::jobs() {
  const std::lock_guard held(lock_);
  std::vector<TransferJob> all;
  all.reserve(jobs_.size());
  for (const auto& [key, job] : jobs_) all.push_back(*job);
  return all;
}

void Transfers::setAcct(TransferAcct& account, std::string_view status, std::string_view message) {
  const std::lock_guard held(lock_);
  account.status = status;
  account.message = message;
}

void Transfers::processTransfer(const std::shared_ptr<TransferJob>& job, const StartTransferRequest& request) {
  const Result<std::string> scratch = makeTransferScratch();
  if (!scratch) {
    const std::lock_guard held(lock_);
    job->status = kTransferFailed;
    job->error = scratch.error().message();
    return;
  }
  // The scratch folder goes on every way out, an exception of a transfer included.
  struct TransferScratchRemoval {
    std::string path;
    ~TransferScratchRemoval() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } const removal{*scratch};
  for (std::size_t i = 0; i < job->accounts.size() && i < request.accounts.size(); ++i) {
    TransferAcct& account = job->accounts[i];
    transferOne_(request, request.accounts[i], *scratch,
                 [&](std::string_view status, std::string_view message) { setAcct(account, status, message); });
  }
  {
    const std::lock_guard held(lock_);
    bool anyFailed = false;
    for (const TransferAcct& a : job->accounts) anyFailed = anyFailed || a.status == kTransferFailed;
    job->completedAt = database::now();
    job->status = anyFailed ? kTransferCompletedWithErrors : kTransferCompleted;
  }
}

}  // namespace korvel::backup
