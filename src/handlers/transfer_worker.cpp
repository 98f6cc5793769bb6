// The Linux form of one account's transfer: the account is fetched from the source over the
// confirmed SSH connection into the job's scratch folder, then made here through the account
// recreation, its files written as the new user with every escaping entry refused and its dumps
// loaded by the limited loader. cPanel accounts come as the cpmove archive the source's own
// pkgacct makes; Korvel and Centmin Mod accounts as a tar stream of the site folder, one
// mysqldump per database and (Korvel) the user's crontab. Every value placed in a remote command
// passes ShellQuote.
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <filesystem>

#include "auth/password.h"
#include "common/escape.h"
#include "database/account_store.h"
#include "handlers/account_restore.h"
#include "handlers/cpanel_restore.h"
#include "handlers/domains.h"
#include "handlers/transfer.h"
#include "system/backup_restore.h"
#include "system/files.h"
#include "system/foreign_archive.h"
#include "system/mariadb.h"
#include "system/safety.h"

namespace korvel::handlers {
namespace {

using TransferSet = std::function<void(std::string_view, std::string_view)>;

// What was fetched of a Korvel or Centmin Mod account.
struct TransferFetched {
  std::string homeArchive;  // tar.gz of the site folder
  std::string homeSubdir;   // where it goes in the new home: "" (the home) or "public_html"
  std::vector<std::pair<std::string, std::string>> dumps;  // database here, local dump file
  std::string crontab;
};

std::vector<std::string> transferLinesOf(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    lines.emplace_back(text::trimAsciiSpace(text.substr(start, end - start)));
    start = end + 1;
  }
  return lines;
}

Result<void> transferLoadDump(const std::string& database, const std::string& file) {
  const system::FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return internal(fmt::format("open {}: {}", file, errnoText(errno)));
  std::string buffer(std::size_t{1} << 18, '\0');
  return system::ImportDatabaseDump(database, [&]() -> Result<std::string> {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) return internal(fmt::format("read {}: {}", file, errnoText(errno)));
    return buffer.substr(0, static_cast<std::size_t>(n));
  });
}

// cPanel: pkgacct packs the account on the source into a private folder, which is fetched over
// SFTP and removed again.
Result<std::string> fetchWhmAccount(const system::RemoteSSH& source, const std::string& user,
                                    const std::string& scratch) {
  const std::string made = TRY(source.Run(
      fmt::format("d=$(mktemp -d /root/korvel-transfer.XXXXXXXX) && /scripts/pkgacct {} \"$d\" >/dev/null 2>&1 && "
                  "echo \"$d\"",
                  system::ShellQuote(user))));
  const std::string folder(text::trimAsciiSpace(made));
  if (!folder.starts_with("/root/korvel-transfer.") || folder.find_first_of("/.", 22) != std::string::npos ||
      system::HasControlOrSpace(folder)) {
    return fail(ErrorKind::Remote, "the source did not say where pkgacct wrote the account");
  }
  const std::string local = scratch + "/cpmove-" + user + ".tar.gz";
  const Result<void> fetched = source.Download(folder + "/cpmove-" + user + ".tar.gz", local);
  (void)source.Run("rm -rf -- " + system::ShellQuote(folder));
  if (!fetched) return std::unexpected(fetched.error());
  return local;
}

Result<TransferFetched> fetchSiteAccount(const system::RemoteSSH& source, const StartTransferRequest& request,
                                         const TransferAccountInput& account, const std::string& scratch) {
  TransferFetched fetched;
  const std::string base = scratch + "/" + account.username;
  TRY_VOID(system::makeDirectories(base, 0700));
  fetched.homeArchive = base + "/home.tar.gz";
  std::vector<std::pair<std::string, std::string>> databases;  // source name, name here
  if (request.sourceType == "centminmod") {
    const std::string site = "/home/nginx/domains/" + account.domain + "/public";
    TRY_VOID(source.StreamToFile("tar -C " + system::ShellQuote(site) + " -czf - .", fetched.homeArchive));
    fetched.homeSubdir = "public_html";
    if (!account.database.empty()) {
      databases.emplace_back(account.database, (account.username + "_" + account.database).substr(0, 64));
    }
  } else {
    TRY_VOID(source.StreamToFile("tar -C " + system::ShellQuote("/home/" + account.username) + " -czf - .",
                                 fetched.homeArchive));
    std::string listed;
    const std::string pattern = account.username + "\\_%";
    auto names =
        source.Run("mysql -N -e " + system::ShellQuote("SHOW DATABASES LIKE " + system::SQLString(pattern)), &listed);
    for (const std::string& name : transferLinesOf(names ? *names : listed)) {
      if (system::ValidDBName(name) && system::accountOwnsDatabase(account.username, name)) {
        databases.emplace_back(name, name);
      }
    }
    // "no crontab for <user>" fails the command: that account has none.
    auto crontab = source.Run("crontab -l -u " + system::ShellQuote(account.username));
    fetched.crontab = crontab ? *crontab : "";
  }
  for (const auto& [remote, here] : databases) {
    const std::string file = fmt::format("{}/{}.sql", base, here);
    TRY_VOID(source.StreamToFile(
        "mysqldump --single-transaction --skip-lock-tables --routines -- " + system::ShellQuote(remote), file));
    fetched.dumps.emplace_back(here, file);
  }
  return fetched;
}

Result<std::string> restoreSiteAccount(database::DB& db, const config::Config& cfg, const StartTransferRequest& request,
                                       const TransferAccountInput& account, const TransferFetched& fetched) {
  nlohmann::json metadata{{"format", 2},
                          {"account", {{"username", account.username}, {"email", ""}, {"domain", account.domain}}},
                          {"domains", nlohmann::json::array()},
                          {"dnsRecords", nlohmann::json::array()},
                          {"cronJobs", fetched.crontab}};
  if (!account.domain.empty()) {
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
  TRY_VOID(AccountRestorer(db, cfg).performFullRestoreFrom(
      account.username, metadata, [&](const std::string& home) -> Result<void> {
        std::vector<std::string> problems;
        const std::string target = fetched.homeSubdir.empty() ? home : home + "/" + fetched.homeSubdir;
        auto extracted = system::ExtractForeignTree(fetched.homeArchive, "", target, account.username);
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
        return system::restoreProblemsResult(problems);
      }));
  return fmt::format("{} files and folders, {} databases", files, loaded);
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

// The site of a transferred account as an addon domain of an existing account: the domain made
// with its own folder in the receiving home, the site's files written there as the receiving
// user, the dumps loaded into databases renamed to the receiver's prefix.
Result<std::string> attachToAccount(database::DB& db, const config::Config& cfg, const StartTransferRequest& request,
                                    const TransferAccountInput& account, const std::string& scratch,
                                    const TransferSet& set) {
  const std::optional<std::string> receiver = TRY(database::AccountStore(db).Username(request.targetAccount));
  if (!receiver) return notFound("the receiving account does not exist");
  if (account.domain.empty()) return badInput("a transfer into an existing account needs the site's domain");
  const system::RemoteSSH source = request.remote();
  set("downloading", "Fetching the site from the source");
  std::string archive;
  std::string prefix;
  std::vector<std::pair<std::string, std::string>> dumps;  // source name, local file
  if (request.sourceType == "whm") {
    archive = TRY(fetchWhmAccount(source, account.username, scratch));
    prefix = "cpmove-" + account.username + "/homedir/public_html/";
  } else {
    const TransferFetched fetched = TRY(fetchSiteAccount(source, request, account, scratch));
    archive = fetched.homeArchive;
    prefix = request.sourceType == "korvel" ? "public_html/" : "";
    dumps = fetched.dumps;
  }
  set("restoring", "Adding the site to the account " + *receiver);
  TRY(DomainHandler(db, cfg).addDomain(request.targetAccount, account.domain, "addon"));
  const std::string folder = system::HomeDir(*receiver) + "/" + account.domain;
  const system::ForeignExtraction extracted = TRY(system::ExtractForeignTree(archive, prefix, folder, *receiver));
  std::vector<std::string> problems;
  problems.reserve(extracted.refused.size() + dumps.size());
  for (const std::string& refused : extracted.refused) problems.push_back("refused " + refused);
  std::size_t loaded = 0;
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
  if (!dumps.empty()) AccountRestorer(db, cfg).registerDatabases(request.targetAccount, *receiver);
  TRY_VOID(system::restoreProblemsResult(problems));
  return fmt::format("{} added to {}: {} files and folders, {} databases", account.domain, *receiver, extracted.written,
                     loaded);
}

}  // namespace

TransferOne linuxTransferOne(database::DB& db, const config::Config& cfg) {
  return [&db, &cfg](const StartTransferRequest& request, const TransferAccountInput& account,
                     const std::string& scratch, const TransferSet& set) {
    if (request.targetType == "existing") {
      Result<std::string> attached = attachToAccount(db, cfg, request, account, scratch, set);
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
      if (request.sourceType == "whm") {
        const std::string archive = TRY(fetchWhmAccount(source, account.username, scratch));
        set("restoring", "Recreating the account");
        return restoreCpmoveArchive(db, cfg, archive, account.username, request.targetPassword);
      }
      const TransferFetched fetched = TRY(fetchSiteAccount(source, request, account, scratch));
      set("restoring", "Recreating the account");
      return restoreSiteAccount(db, cfg, request, account, fetched);
    }();
    if (summary) {
      set("completed", *summary);
    } else {
      set(kTransferFailed, summary.error().message());
    }
  };
}

}  // namespace korvel::handlers
