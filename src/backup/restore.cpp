// Restores from classic backup archives: the archive fetched and decrypted into the private
// scratch folder, checked whole, then the account recreated from it or the chosen parts written
// back; restore-all walks every archive of one run. Each restore reports into restoration_logs.
#include "backup/restore.h"

#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <exception>
#include <optional>
#include <set>

#include "backup/account_metadata.h"
#include "backup/account_restore.h"
#include "backup/archive_restore.h"
#include "backup/destinations.h"
#include "backup/disk_room.h"
#include "backup/sftp_layout.h"
#include "common/background.h"
#include "common/text.h"
#include "database/account_store.h"
#include "database/restore_store.h"
#include "system/crontab.h"
#include "system/mariadb.h"
#include "system/safety.h"

namespace korvel::backup {
namespace {

constexpr std::string_view kRestoreComplete = "Restoration completed.";

// The decrypted local copy of an archive, removed when the restore is done with it.
class RestoreScratchCopy {
 public:
  // Takes over the file at this path: whoever builds the object must not unlink the file or use it
  // after the object is gone.
  explicit RestoreScratchCopy(std::string path) : path_(std::move(path)) {}
  // Not copyable, because the first of two copies to be destroyed would delete the archive while
  // the other is still in use.
  RestoreScratchCopy(const RestoreScratchCopy&) = delete;
  RestoreScratchCopy& operator=(const RestoreScratchCopy&) = delete;
  ~RestoreScratchCopy() {
    // Runs on early returns and during exception unwinding too, so the decrypted data does not
    // outlive the restore. An empty path stands for no file.
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string joinedRestoreNames(const std::vector<std::string>& names) {
  return fmt::format("{}", fmt::join(names, ", "));
}

// Feeds the warnings of performFullRestore. A missing or non-array "databases" gives an empty list
// and entries without a name are passed over, so odd metadata costs warnings but does not stop a
// restore.
std::vector<std::string> metadataDatabaseNames(const nlohmann::json& metadata) {
  std::vector<std::string> names;
  const auto it = metadata.find("databases");
  if (it == metadata.end() || !it->is_array()) return names;
  for (const nlohmann::json& entry : *it) {
    if (const std::string name = metadataText(entry, "name"); !name.empty()) names.push_back(name);
  }
  return names;
}

std::uint64_t statedBytesOf(const std::vector<StatedFile>& files) {
  std::uint64_t total = 0;
  for (const StatedFile& file : files) total = addBytes(total, file.bytes);
  return total;
}

// Whether the chosen domains' files fit beside the rest of the home: the files they overwrite
// give their room back, everything else in the home stays counted against the quota.
Result<void> partialRestoreRoom(database::DB& db, const std::string& accountID, const std::string& user,
                                const std::string& zipPath, const std::vector<std::string>& selectedDomains,
                                const nlohmann::json& domains) {
  // Sizes come from the archive's own listing, before anything is extracted. The same list
  // supplies both the bytes to be written and the paths whose present sizes are given back, so the
  // two sides of the check cover the same files.
  const std::vector<StatedFile> files = TRY(RestoreFileSizes(zipPath, user, selectedDomains, domains, false));
  std::vector<std::string> paths;
  paths.reserve(files.size());
  for (const StatedFile& file : files) paths.push_back(file.path);
  const std::string home = system::HomeDir(user);
  const HomeRoom room = TRY(AccountHomeRoom(db, accountID, user));
  return CheckHomeRoom(room, statedBytesOf(files), TRY(ReplacedBytes(home, paths)), "the restore");
}

}  // namespace

// The function-local static is built once, on first use, and lives until the process ends, so the
// reference stays valid. BackupRestorer copies it, so replacing a function in one restorer does
// not affect another.
const RestoreRemote& realRestoreRemote() {
  static const RestoreRemote remote{
      .list = [](std::string_view user, const backup::SFTPTarget& t) { return backup::ListBackupsOnSFTP(user, t); },
      .download = [](std::string_view path, const backup::SFTPTarget& t) { return backup::DownloadFromSFTP(path, t); },
      .readMetadata = [](std::string_view path,
                         const backup::SFTPTarget& t) { return backup::ReadRemoteMetadata(path, t); },
      .startTask = [](std::function<void()> task) { startBackgroundTask("backup-restore", std::move(task)); },
  };
  return remote;
}

// The archive's base name from a "/"-separated path below the destination root.
std::string restoreBaseName(std::string_view fileName) {
  while (fileName.ends_with('/')) fileName.remove_suffix(1);
  // Trailing slashes are already gone here, so both "" and "///" give ".".
  if (fileName.empty()) return ".";
  // For "2024-05-01/bob.zip/" the slash is at 10 once the last one is stripped, which leaves
  // "bob.zip"; a name without a slash comes back whole.
  const std::size_t slash = fileName.rfind('/');
  return std::string(slash == std::string_view::npos ? fileName : fileName.substr(slash + 1));
}

Result<nlohmann::json> readMeta(const std::string& zipPath) {
  const std::string text = TRY(ReadBackupMetadata(zipPath));
  // Exceptions are switched off for the parse, so broken JSON comes back as a discarded value and
  // turns into an ordinary error instead of ending the task as crashed.
  nlohmann::json metadata = nlohmann::json::parse(text, nullptr, false);
  if (metadata.is_discarded()) return badInput("invalid metadata: the text is not valid JSON");
  // Valid JSON can still be an array, a string or a number. Callers look up members by key, so
  // they rely on getting an object.
  if (!metadata.is_object()) return badInput("invalid metadata: not a JSON object");
  return metadata;
}

// Guards against writing one account's archive over another account. Without an "account" member
// the name counts as empty, which differs from any real user name and so fails as well.
Result<void> checkMetadataUser(const nlohmann::json& metadata, std::string_view username) {
  const auto account = metadata.find("account");
  const std::string named = account == metadata.end() ? std::string() : metadataText(*account, "username");
  if (named == username) return {};
  return badInput(fmt::format("the backup's metadata names the account {}, not {}", system::QuotedText(named),
                              system::QuotedText(username)));
}

Result<SFTPTarget> loadRestoreDestination(database::DB& db, std::string_view id) {
  LoadedDestination loaded = TRY(GetDestination(db, id));
  return std::move(loaded.target);
}

bool validRunDate(std::string_view date) {
  // The length test comes first because the fixed positions read here and below are valid only in
  // a ten-character string.
  if (date.size() != 10 || date[4] != '-' || date[7] != '-') return false;
  int parts[3] = {0, 0, 0};
  // Offset and length of year, month and day: in "2024-05-01" they pick out "2024", "05" and "01".
  const std::array<std::pair<std::size_t, std::size_t>, 3> spans{{{0, 4}, {5, 2}, {8, 2}}};
  for (std::size_t i = 0; i < spans.size(); ++i) {
    for (std::size_t k = spans[i].first; k < spans[i].first + spans[i].second; ++k) {
      if (date[k] < '0' || date[k] > '9') return false;
      // Builds the number digit by digit: "2024" goes 2, 20, 202, 2024. At most four digits are
      // read, so the int cannot overflow.
      parts[i] = parts[i] * 10 + (date[k] - '0');
    }
  }
  const std::chrono::year_month_day ymd{std::chrono::year(parts[0]),
                                        std::chrono::month(static_cast<unsigned>(parts[1])),
                                        std::chrono::day(static_cast<unsigned>(parts[2]))};
  // Digits alone don't make a date: ok() turns down month 13, day 00 and 2023-02-29 but accepts
  // 2024-02-29.
  return ymd.ok();
}

// The prefix is compared as plain text, so it needs its closing slash: "2024-05-01/03" would also
// match a folder "2024-05-01/0300/". Archives whose user name fails the check are dropped
// silently, before the name can be used to pick an account or a home.
std::vector<BackupFileInfo> runArchives(const std::vector<BackupFileInfo>& listing, std::string_view prefix) {
  std::vector<BackupFileInfo> kept;
  for (const BackupFileInfo& file : listing) {
    if (file.FileName.starts_with(prefix) && system::CheckUsername(file.Username)) kept.push_back(file);
  }
  // The sort is stable, so archives with the same folder and the same timestamp keep the order of
  // the listing.
  std::stable_sort(kept.begin(), kept.end(), [](const BackupFileInfo& a, const BackupFileInfo& b) {
    const std::string_view fa = text::relativeParent(a.FileName);
    const std::string_view fb = text::relativeParent(b.FileName);
    if (fa != fb) return fa < fb;
    return a.Timestamp < b.Timestamp;
  });
  return kept;
}

// Common start of both tasks. The body reports its own outcome; the callback here writes the
// closing "failed" row only when the body is left by an exception.
void BackupRestorer::startRestoreTask(const std::string& id, std::string_view restoreType, std::string target,
                                      std::function<void()> body) {
  // The strings are captured by value because the caller's may be gone by the time the task runs;
  // restoreType is only a view, so it is copied into a string. The restorer itself is captured as
  // a bare pointer and must outlive the task, as must the database and configuration it refers to.
  remote_.startTask([this, id, type = std::string(restoreType), target = std::move(target), body = std::move(body)] {
    runGuarded(
        body,
        [&](std::string_view what) { logRestorationProgress(db_, id, type, target, kRestoreFailed, "Crashed", what); },
        "the restore task stopped unexpectedly");
  });
}

// Target and request are copied into the task, so the caller may change or drop its own as soon as
// this returns.
void BackupRestorer::startRestore(const std::string& id, const SFTPTarget& target,
                                  const RestoreBackupRequest& request) {
  startRestoreTask(id, kRestoreGranular, request.Username,
                   [this, id, target, request] { runRestore(id, target, request); });
}

void BackupRestorer::startRestoreAll(const std::string& id, std::vector<BackupFileInfo> archives,
                                     const SFTPTarget& target) {
  startRestoreTask(id, kRestoreAll, "all",
                   [this, id, target, a = std::move(archives)] { runRestoreAll(id, a, target); });
}

// Everything that can fail without touching the account comes first: the archive is read through,
// its files are sized and the panel's user names are loaded. Only then does AccountRestorer take
// over, calling dataStep to unpack the archive. A check moved behind that call could fail with the
// old account already gone.
Result<std::vector<std::string>> BackupRestorer::performFullRestore(std::string_view username, nlohmann::json& metadata,
                                                                    const std::string& zipPath,
                                                                    std::optional<std::string_view> existingID) {
  // On success this holds the names of the databases the archive has dumps of; the restorer and
  // the warnings below both work from it.
  auto dumped = VerifyBackupZip(zipPath);
  if (!dumped) {
    return wrapped("the backup cannot be read whole, so the account was left as it was", dumped.error());
  }
  const std::string user(username);
  auto files = RestoreFileSizes(zipPath, user, {}, nlohmann::json(), true);
  if (!files) return wrapped("the backup's files cannot be sized, so the account was left as it was", files.error());
  auto accounts = database::AccountStore(db_).Usernames();
  if (!accounts) return wrapped("read the panel's accounts, so the account was left as it was", accounts.error());
  // Captures local variables by reference, so it may be called only while this method is running.
  // The user names were read beforehand, which spares the data step a database read that could
  // fail halfway through.
  const auto dataStep = [&](const std::string& home) {
    return ExtractAndRestoreBackupZip(zipPath, home, user, true, true, *accounts);
  };
  // Carries data both ways: loaded tells the restorer which dumps exist, and kept starts empty and
  // is read back after the call for the live databases that were spared.
  RestoredDatabases databases{.loaded = *dumped, .kept = {}};
  AccountRestorer restorer(db_, cfg_);
  const std::uint64_t homeBytes = statedBytesOf(*files);
  // An empty id still counts as given and takes the first overload: it says the account was looked
  // up and not found. Only nullopt takes the overload without an id.
  const Result<void> done =
      existingID ? restorer.performFullRestoreFrom(username, *existingID, metadata, dataStep, &databases, homeBytes)
                 : restorer.performFullRestoreFrom(username, metadata, dataStep, &databases, homeBytes);
  // A listed database without a dump is one the backup could not dump: the rest of the account
  // still comes back, and the log says what did not and which live databases stayed as they were.
  std::vector<std::string> warnings;
  std::set<std::string> keptNames(databases.kept.begin(), databases.kept.end());
  // Say the metadata lists shop, blog and wiki, the archive has a dump of shop only, and kept
  // holds blog and old. Then shop gives no warning, blog is reported as kept and wiki as not
  // restored. Erasing blog from keptNames leaves just old for the loop below.
  for (const std::string& name : metadataDatabaseNames(metadata)) {
    if (dumped->contains(name)) continue;
    if (keptNames.erase(name) > 0) {
      warnings.push_back(fmt::format("database {} is not in the backup; the live database was kept", name));
    } else {
      warnings.push_back(fmt::format("database {} is not in the backup, so it was not restored", name));
    }
  }
  // What remains are live databases that were kept although the backup's metadata doesn't list
  // them.
  for (const std::string& name : keptNames) {
    warnings.push_back(fmt::format("database {} is not in the backup; the live database was kept", name));
  }
  // A failed result has no place for the warnings, so they are appended to the error's message;
  // its kind is preserved for callers that test it.
  if (!done && !warnings.empty()) {
    return std::unexpected(
        Error(done.error().kind(), done.error().message() + "; " + fmt::format("{}", fmt::join(warnings, "; "))));
  }
  TRY_VOID(done);
  return warnings;
}

// Works in two stages. Up to the first write a problem ends the restore as failed; after that, in
// a partial restore, problems are collected as warnings and the remaining parts are still
// attempted. The full restore branches off in between and returns on its own.
void BackupRestorer::runRestore(const std::string& id, const SFTPTarget& target, const RestoreBackupRequest& request) {
  const std::string& user = request.Username;
  const auto report = [&](std::string_view status, std::string_view step, std::string_view message) {
    logRestorationProgress(db_, id, kRestoreGranular, user, status, step, message);
  };
  // Checked on the name alone, before the download, so a refused archive costs no transfer and
  // leaves no scratch file.
  if (auto sealed = requireSealedBackup(request.FileName); !sealed) {
    report(kRestoreFailed, "Archive Refused", sealed.error().message());
    return;
  }
  report(kRestoreRunning, "Downloading", "Downloading (and decrypting) the archive...");
  const auto downloaded = remote_.download(request.FileName, target);
  if (!downloaded.result) {
    report(kRestoreFailed, "Download Failed", downloaded.result.error().message());
    return;
  }
  // Takes charge of the file right after the download, so that the returns below all remove it.
  const RestoreScratchCopy copy(*downloaded.result);
  Result<nlohmann::json> metadata = readMeta(copy.path());
  if (metadata) {
    // A wrong user name is turned into a metadata error, so both cases leave through the one
    // report below.
    if (auto named = checkMetadataUser(*metadata, user); !named) metadata = std::unexpected(named.error());
  }
  if (!metadata) {
    report(kRestoreFailed, "Metadata Failed", metadata.error().message());
    return;
  }
  // A failed read is no missing account: that would take the path that replaces the account.
  auto found = database::AccountStore(db_).FindIDByUsername(user);
  if (!found) {
    report(kRestoreFailed, "Account Failed", "read the account: " + found.error().message());
    return;
  }
  const std::string account = found->value_or("");
  // Without an account there is nothing to restore parts into, so the whole account is recreated
  // even if the request chose just one domain; the selections are then not looked at.
  if (account.empty() || request.FullRestore) {
    report(kRestoreRunning, "Full Restore", "Recreating the account from the backup...");
    // The id is passed even when it is empty, which tells performFullRestore that the lookup has
    // been done.
    if (auto restored = performFullRestore(user, *metadata, copy.path(), account); !restored) {
      report(kRestoreFailed, "Full Restore Failed", restored.error().message());
    } else if (!restored->empty()) {
      report(kRestoreSuccess, "Complete with warnings", fmt::format("{}", fmt::join(*restored, "\n")));
    } else {
      report(kRestoreSuccess, "Complete", kRestoreComplete);
    }
    return;
  }
  // Read before anything is changed: a live database goes only for a dump that can replace it,
  // and only when it is this account's (bob's archive never reaches bob_x_shop of bob_x).
  std::set<std::string> dumps;
  std::vector<std::string> accounts;
  // Skipped when no database was chosen, so a restore of files or DNS alone does not depend on the
  // dumps being readable.
  if (!request.SelectedDatabases.empty()) {
    auto names = database::AccountStore(db_).Usernames();
    if (!names) {
      report(kRestoreFailed, "Account Failed", "read the panel's accounts: " + names.error().message());
      return;
    }
    accounts = std::move(*names);
    auto read = BackupDumps(copy.path());
    if (!read) {
      report(kRestoreFailed, "Archive Failed", "the backup's database dumps cannot be read: " + read.error().message());
      return;
    }
    dumps = std::move(*read);
  }

  AccountRestorer restorer(db_, cfg_);
  const std::string home = system::HomeDir(user);
  // The contains test matters: operator[] on a non-const object would add a null "domains" to the
  // metadata. Without the member the restore works with a null value.
  const nlohmann::json domains = metadata->contains("domains") ? (*metadata)["domains"] : nlohmann::json();
  // The last check that can still stop the restore with the account unchanged, so it has to stay
  // ahead of the extraction and of the database drops.
  if (!request.SelectedDomains.empty()) {
    if (auto room = partialRestoreRoom(db_, account, user, copy.path(), request.SelectedDomains, domains); !room) {
      report(kRestoreFailed, "Restoring Files", room.error().message());
      return;
    }
  }
  std::vector<std::string> warnings;
  if (!request.SelectedDomains.empty()) {
    report(kRestoreRunning, "Restoring Files", "Restoring files for: " + joinedRestoreNames(request.SelectedDomains));
    if (auto files = ExtractAndRestoreGranularBackupZip(copy.path(), home, user, request.SelectedDomains, {}, domains,
                                                        false, false);
        !files) {
      warnings.push_back(files.error().message());
    }
    // Runs even if the extraction failed, since some of the files may already be in place.
    if (auto written = restorer.rewriteVhosts(account, user); !written) warnings.push_back(written.error().message());
  }
  if (!request.SelectedDatabases.empty()) {
    report(kRestoreRunning, "Restoring Databases", "Importing: " + joinedRestoreNames(request.SelectedDatabases));
    std::vector<std::string> owned;
    // With bob_shop in the dumps and bob_blog not, both owned by bob, only bob_shop reaches the
    // drop; bob_blog gets a warning and stays. A name that belongs to another account is left out
    // of owned as well.
    for (const std::string& name : request.SelectedDatabases) {
      if (!accountOwnsDatabase(user, name, accounts)) {
        warnings.push_back(fmt::format("database {} is not this account's; it was left as it was", name));
        continue;
      }
      owned.push_back(name);
      if (!dumps.contains(name)) {
        warnings.push_back(fmt::format("database {} is not in the backup; the live database was kept", name));
        continue;
      }
      (void)system::DropDatabase(name);
    }
    // Gets owned and not the requested list, so a name refused above cannot come back in through
    // the import. The empty domain list keeps this call to databases, as the earlier call had an
    // empty database list.
    if (auto imported = ExtractAndRestoreGranularBackupZip(copy.path(), home, user, {}, owned, nlohmann::json(), false,
                                                           false, accounts);
        !imported) {
      warnings.push_back(imported.error().message());
    }
    if (auto registered = restorer.registerDatabases(account, user); !registered) {
      warnings.push_back(registered.error().message());
    }
  }
  // restoreDBUser answers with a warning text, empty on success, so one user that fails doesn't
  // hold up the others.
  for (const std::string& dbUser : request.SelectedDBUsers) {
    if (std::string warning = restorer.restoreDBUser(*metadata, account, user, dbUser); !warning.empty()) {
      warnings.push_back(std::move(warning));
    }
  }
  if (request.RestoreDNS) {
    if (auto dns = restorer.restoreDNS(*metadata, account); !dns) warnings.push_back(dns.error().message());
  }
  if (request.RestoreCron) (void)system::saveCrontab(user, metadataText(*metadata, "cronJobs"));
  if (warnings.empty()) {
    report(kRestoreSuccess, "Complete", kRestoreComplete);
  } else {
    report(kRestoreSuccess, "Complete with warnings", fmt::format("{}", fmt::join(warnings, "\n")));
  }
}

// Handles the archives one after another in the order given, which decides whose data stands when
// an account appears twice. A problem with one archive is logged under the status "running", as
// the task itself goes on with the next.
void BackupRestorer::runRestoreAll(const std::string& id, const std::vector<BackupFileInfo>& archives,
                                   const SFTPTarget& target) {
  const auto report = [&](std::string_view status, std::string_view step, std::string_view message) {
    logRestorationProgress(db_, id, kRestoreAll, "all", status, step, message);
  };
  report(kRestoreRunning, "Starting", fmt::format("Found {} archives.", archives.size()));
  std::size_t position = 0;
  for (const BackupFileInfo& archive : archives) {
    // Counted before the checks, so skipped archives keep their number: if the second of three is
    // refused, the log shows [1/3], [2/3] and [3/3].
    ++position;
    const std::string& user = archive.Username;
    if (auto sealed = requireSealedBackup(archive.FileName); !sealed) {
      report(kRestoreRunning, "Account Skipped",
             fmt::format("[{}/{}] {}: skipped: {}", position, archives.size(), user, sealed.error().message()));
      continue;
    }
    report(kRestoreRunning, "Restoring " + user, fmt::format("[{}/{}] {}", position, archives.size(), user));
    const auto downloaded = remote_.download(archive.FileName, target);
    if (!downloaded.result) {
      report(kRestoreRunning, "Account Failed", user + ": " + downloaded.result.error().message());
      continue;
    }
    // Lives for one turn of the loop, so each decrypted copy is deleted before the next download
    // and the scratch folder needs room for one archive of this task at a time.
    const RestoreScratchCopy copy(*downloaded.result);
    Result<nlohmann::json> metadata = readMeta(copy.path());
    // The three branches below all assign this, so bad metadata, a wrong user name and a failed
    // restore share one report.
    Result<std::vector<std::string>> restored{};
    if (!metadata) {
      restored = std::unexpected(metadata.error());
    } else if (auto named = checkMetadataUser(*metadata, user); !named) {
      restored = std::unexpected(named.error());
    } else {
      // No id is passed because this loop has not looked the account up.
      restored = performFullRestore(user, *metadata, copy.path());
    }
    if (!restored) {
      report(kRestoreRunning, "Account Failed", user + ": " + restored.error().message());
    } else if (!restored->empty()) {
      report(kRestoreRunning, "Account Warnings", user + ": " + fmt::format("{}", fmt::join(*restored, "; ")));
    }
  }
  // Closes the log once the list is through, also when it was empty; how single accounts fared is
  // told by the rows written along the way.
  report(kRestoreSuccess, "Complete", "Disaster recovery finished.");
}

}  // namespace korvel::backup
