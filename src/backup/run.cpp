/*
 * Takes a backup job from its database row to uploaded archives and a finished log row.
 * ExecuteBackupJob claims the job id, opens the log row and hands over to backupRunJob, which
 * loads the job and its destination and sends the accounts one after another through
 * executeBackupForAccount. An account that fails adds a line to the summary and the loop goes on,
 * unless the server's host key changed. Pruning starts last, as a separate task that works from
 * the names found on the destination, not from the database. Two things are shared between
 * threads, each behind its own mutex: the ids of running jobs and the replaceable build services.
 */
#include "backup/run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>

#include <ctime>
#include "backup/account_metadata.h"
#include "backup/destinations.h"
#include "common/background.h"
#include "common/log.h"
#include "common/text.h"
#include "common/time_text.h"
#include "database/account_store.h"
#include "database/backup_store.h"
#include "database/uuid.h"
#include "system/mariadb.h"
#include "system/safety.h"

namespace korvel::backup {
namespace {

// A static local is built on first use, so this also works when another static's constructor calls
// it.
std::mutex& backupRunServicesMutex() {
  static std::mutex mutex;
  return mutex;
}

// The lambdas keep the string_view parameters of the service signatures. Only pruning goes to a
// background task; metadata and build run in the calling task.
BackupRunServices defaultBackupRunServices() {
  BackupRunServices s;
  s.metadata = [](database::DB& db, std::string_view accountId, std::string_view username,
                  const std::vector<std::string>& databases) {
    return backup::buildMetadata(db, accountId, username, databases);
  };
  s.build = [](std::string_view username, const std::string& sourceFolder, std::string_view baseName,
               const std::vector<std::string>& databases, std::string_view metadata) {
    return backup::BuildBackup(username, sourceFolder, baseName, databases, metadata);
  };
  s.startPruning = [](std::function<void()> task) { startBackgroundTask("backup-prune", std::move(task)); };
  return s;
}

// Returns a bare reference, so callers must hold backupRunServicesMutex while they use it.
BackupRunServices& backupRunServicesSlot() {
  static BackupRunServices services = defaultBackupRunServices();
  return services;
}

// Hands out a copy made under the lock. A run then calls the services without holding the mutex,
// and a replacement made meanwhile cannot change them under it.
BackupRunServices backupRunServices() {
  const std::lock_guard lock(backupRunServicesMutex());
  return backupRunServicesSlot();
}

// The ids of the jobs whose run is in progress in this process.
class RunningBackupJobs {
 public:
  static RunningBackupJobs& instance() {
    static RunningBackupJobs jobs;
    return jobs;
  }
  // Test and insert happen under one lock, so of two threads adding the same id exactly one gets
  // true.
  bool add(const std::string& id) {
    const std::lock_guard lock(mutex_);
    return ids_.insert(id).second;
  }
  // A snapshot only: the answer can be out of date as soon as the lock is released. Claiming a job
  // has to go through add.
  bool contains(const std::string& id) {
    const std::lock_guard lock(mutex_);
    return ids_.contains(id);
  }
  void remove(const std::string& id) {
    const std::lock_guard lock(mutex_);
    ids_.erase(id);
  }

 private:
  std::mutex mutex_;
  std::set<std::string> ids_;
};

// Holds a job id in the running set for as long as it lives, whichever way the run ends.
class RunningBackupJobGuard {
 public:
  // held_ is computed from id_, which works because id_ is declared first and members are
  // initialized in declaration order.
  explicit RunningBackupJobGuard(std::string id) : id_(std::move(id)), held_(RunningBackupJobs::instance().add(id_)) {}
  ~RunningBackupJobGuard() {
    // Only the guard that inserted the id erases it. Without this test a refused second run would
    // clear the mark of the run still in progress.
    if (held_) RunningBackupJobs::instance().remove(id_);
  }
  RunningBackupJobGuard(const RunningBackupJobGuard&) = delete;
  RunningBackupJobGuard& operator=(const RunningBackupJobGuard&) = delete;
  bool held() const { return held_; }

 private:
  // Must stay declared before held_, whose initializer reads it.
  std::string id_;
  bool held_;
};

// Removes the sealed files of one build when the account's step ends.
class BuiltBackupFiles {
 public:
  // Takes over the build result. Copying is deleted because a second owner would unlink the files
  // while the first still uses them.
  explicit BuiltBackupFiles(backup::BuiltBackup built) : built_(std::move(built)) {}
  ~BuiltBackupFiles() {
    (void)::unlink(built_.archivePath.c_str());
    (void)::unlink(built_.metadataPath.c_str());
  }
  BuiltBackupFiles(const BuiltBackupFiles&) = delete;
  BuiltBackupFiles& operator=(const BuiltBackupFiles&) = delete;
  const backup::BuiltBackup& get() const { return built_; }

 private:
  backup::BuiltBackup built_;
};

// Uses localtime_r, which fills the caller's struct; plain localtime shares one static buffer
// between threads.
std::tm backupLocalTm(std::time_t at) {
  std::tm tm{};
  ::localtime_r(&at, &tm);
  return tm;
}

// Uses "-" between the fields because the text becomes a folder name, for example "14-05-09".
// pruneOldBackups parses it back with the same separator, so the two must change together.
std::string backupRunTimeText(std::time_t at) {
  const std::tm tm = backupLocalTm(at);
  return fmt::format("{:02}-{:02}-{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// tm_year counts from 1900 and tm_mon from 0, so 125 and 2 print as "2025-03".
std::string backupRunDateText(std::time_t at) {
  const std::tm tm = backupLocalTm(at);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// Reads exactly `digits` decimal digits at text[pos].
std::optional<int> backupDigits(std::string_view text, std::size_t pos, std::size_t digits) {
  // Checked before any character is read, so a field running past the end gives nothing instead of
  // an out-of-range access.
  if (pos + digits > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = pos; i < pos + digits; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    // Builds the number from the left: "07" gives 0, then 0 * 10 + 7 = 7.
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// "2025-03-07" + sep + "14-05-09" style text (separators at fixed places) as a broken-down time.
std::optional<std::tm> backupParseFields(std::string_view text, char dateSep, char middle, char timeSep) {
  // The length is tested first, which makes the fixed indexes valid. In "2025-03-07/14-05-09" the
  // separators stand at 4, 7, 10, 13 and 16, and the fields fill the places between them.
  if (text.size() != 19 || text[4] != dateSep || text[7] != dateSep || text[10] != middle || text[13] != timeSep ||
      text[16] != timeSep) {
    return std::nullopt;
  }
  const auto year = backupDigits(text, 0, 4);
  const auto month = backupDigits(text, 5, 2);
  const auto day = backupDigits(text, 8, 2);
  const auto hour = backupDigits(text, 11, 2);
  const auto minute = backupDigits(text, 14, 2);
  const auto second = backupDigits(text, 17, 2);
  // A second of 60 is let through, as struct tm allows for a leap second.
  if (!year || !month || !day || !hour || !minute || !second || *month < 1 || *month > 12 || *day < 1 || *day > 31 ||
      *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  // Fields not set here stay zero, tm_isdst among them; a caller that needs local time rules has
  // to set that one itself.
  std::tm tm{};
  tm.tm_year = *year - 1900;
  tm.tm_mon = *month - 1;
  tm.tm_mday = *day;
  tm.tm_hour = *hour;
  tm.tm_min = *minute;
  tm.tm_sec = *second;
  return tm;
}

// One run folder of the job being pruned.
struct BackupPruneRun {
  // The "date/time" part of the path, shared by archives of other accounts and jobs that ran at
  // the same time.
  std::string folder;
  // Used for ordering runs by age only; see where it is filled for how it is derived.
  std::time_t at = 0;
  int dayOfMonth = 0;
  // Paths relative to the destination root, in the form DeleteFromSFTP takes.
  std::vector<std::string> archives;
};

void backupPrunePrint(std::string_view text) { log::stdoutLine("[PRUNING ERROR] " + std::string(text)); }

// Removes the run folder when nothing is left in it (other jobs' archives keep it), then its
// date folder when that run was the day's last.
void backupPruneEmptyFolder(const std::string& folder, const backup::SFTPTarget& target) {
  // Opens one connection for the listing and removal of both folders. The opened session must
  // outlive the sftp reference taken from it.
  auto opened = backup::Open(target);
  if (!opened.result) {
    backupPrunePrint(folder + ": " + opened.result.error().message());
    return;
  }
  backup::SftpClient& sftp = *(*opened.result)->sftp;
  // For "2025-03-07/14-05-09" this is "2025-03-07".
  const std::string day = folder.substr(0, folder.find('/'));
  // The order matters: the date folder can only be empty once the run folder inside it is gone.
  // Any return in the loop therefore leaves the date folder alone too.
  for (const std::string& emptied : {folder, day}) {
    const std::string path = target.remote({emptied});
    auto entries = sftp.list(path);
    // A listing that failed counts like a folder with content: nothing is removed unless it is
    // known to be empty.
    if (!entries || !entries->empty()) return;
    if (auto removed = sftp.rmdir(path); !removed) {
      backupPrunePrint(emptied + ": " + removed.error().message());
      return;
    }
  }
}

// The job's run after its log row is open. Returns the error to hand back; the log row is
// finished on every path.
Result<void> backupRunJob(database::DB& db, const std::string& jobId, const std::string& logId) {
  // Two outcomes are kept apart here: the query failing, and the query working but finding no such
  // job.
  auto job = database::BackupStore(db).Job(jobId);
  if (!job) {
    finishBackupLog(db, logId, "failed", 0, job.error().message());
    return std::unexpected(job.error());
  }
  const std::optional<database::BackupJobRow>& found = *job;
  if (!found) {
    finishBackupLog(db, logId, "failed", 0, "backup job not found");
    return notFound("backup job not found");
  }
  // Refers into job, which lives until the function returns.
  const database::BackupJobRow& j = *found;
  auto loaded = GetDestination(db, j.DestinationID);
  if (!loaded) {
    finishBackupLog(db, logId, "failed", 0, loaded.error().message());
    return std::unexpected(loaded.error());
  }
  // Kept as a value that can be replaced, because the loop below may reload it once a host key has
  // been pinned.
  LoadedDestination destination = std::move(*loaded);
  // Taken once before the loop, so that the time part of the folder name is the same for each
  // account, however long the earlier ones took.
  const std::string timeText = backupRunTimeText(std::time(nullptr));

  std::vector<std::string> accounts;
  // "all" is resolved when the job runs, so the job covers the accounts active at that moment.
  if (j.AccountID == "all") {
    auto active = database::AccountStore(db).ActiveIDs();
    if (!active) {
      finishBackupLog(db, logId, "failed", 0, active.error().message());
      return std::unexpected(active.error());
    }
    accounts = std::move(*active);
  } else {
    accounts.push_back(j.AccountID);
  }

  const std::size_t n = accounts.size();
  std::vector<std::string> failures;
  std::vector<std::string> warnings;
  std::size_t done = 0;
  std::int64_t total = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& accountId = accounts[i];
    // Read here for the progress text and the warning prefix; executeBackupForAccount reads the
    // name again and decides whether the account exists.
    const auto name = database::AccountStore(db).Username(accountId);
    if (!name) {
      failures.push_back(accountId + ": read the account: " + name.error().message());
      continue;
    }
    // The bytes shown are those of the accounts already uploaded. With two accounts the first
    // message begins "Backing up 1/2".
    progressBackupLog(db, logId, total, fmt::format("Backing up {}/{}: {}\u2026", i + 1, n, name->value_or("")));
    // Noted before the backup, because a successful upload to a destination without a key is what
    // leads to one being pinned.
    const bool pinned = !destination.target.HostKey.empty();
    bool hostKeyChanged = false;
    auto outcome = executeBackupForAccount(db, destination.id, j.Name, accountId, j.Directory, destination.target,
                                           j.DBInclude, timeText, hostKeyChanged);
    if (!outcome) {
      failures.push_back(accountId + ": " + outcome.error().message());
      // The remaining accounts go to the same server and would meet the same key, so the loop
      // ends. They get no failure line of their own; the summary's done/n count shows them as not
      // backed up.
      if (hostKeyChanged) break;
      continue;
    }
    for (const std::string& warning : outcome->warnings) warnings.push_back(name->value_or("") + ": " + warning);
    total += outcome->size;
    ++done;
    if (!pinned) {
      // The key this upload pinned guards the following accounts. A destination that is gone by
      // now would load another one through the fallback: the run stays with its own.
      if (auto again = GetDestination(db, destination.id); again && again->id == destination.id) {
        destination = std::move(*again);
      }
    }
  }

  const std::string summary = backupRunSummary(failures, warnings, done, n, total);
  // One account backed up is enough for "success". With 1 of 2 done the status is "success" and
  // the message lists the failure; with 0 of 2 it is "failed"; with no accounts at all it is
  // "success" with 0/0.
  const bool succeeded = failures.empty() || done > 0;
  finishBackupLog(db, logId, succeeded ? "success" : "failed", total, summary);
  (void)database::BackupStore(db).SetJobNextRun(jobId, backupLocalStamp(std::time(nullptr)));

  // Pruning follows only a run in which every account was backed up: an account that failed
  // tonight keeps the archives it has, however many nights it goes on failing.
  if (j.RetentionCount > 0 && done > 0 && failures.empty()) {
    // Name, count and target are captured by value, since the task may still be running after this
    // function and its locals are gone.
    backupRunServices().startPruning([name = j.Name, keep = j.RetentionCount, target = destination.target] {
      // The task has no caller to return to, so runGuarded is given the print function for
      // reporting what goes wrong.
      runGuarded([&] { pruneOldBackups(name, keep, target); }, backupPrunePrint);
    });
  }
  if (succeeded) return {};
  // failures cannot be empty here, because an empty list would have made succeeded true. The
  // caller gets the first one; the log row has them all.
  return internal(failures.front());
}

}  // namespace

// Members left empty are filled from the defaults, so a caller can replace just one service and a
// run never meets an empty function. A run that has already copied its services keeps the old
// ones.
void setBackupRunServices(BackupRunServices services) {
  const BackupRunServices defaults = defaultBackupRunServices();
  if (!services.metadata) services.metadata = defaults.metadata;
  if (!services.build) services.build = defaults.build;
  if (!services.startPruning) services.startPruning = defaults.startPruning;
  const std::lock_guard lock(backupRunServicesMutex());
  backupRunServicesSlot() = std::move(services);
}

std::string backupLocalStamp(std::time_t at) {
  const std::tm tm = backupLocalTm(at);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

// Tries the local stamp form first, when asked to, and otherwise falls through to the database's
// time parser, whose result is written as UTC.
std::optional<std::string> backupStampRFC3339(std::string_view stamp, bool local) {
  if (auto fields = local ? backupParseFields(stamp, '-', ' ', ':') : std::nullopt) {
    std::tm tm = *fields;
    // Asks mktime to work out whether daylight saving time applies on that date; the zero left by
    // the parser would claim that it does not.
    tm.tm_isdst = -1;
    if (::mktime(&tm) == static_cast<std::time_t>(-1)) return std::nullopt;
    // mktime has filled in the zone offset in seconds, positive east of UTC.
    const long offset = tm.tm_gmtoff;
    const char sign = offset < 0 ? '-' : '+';
    // The sign is split off first, so that the division and remainder work on a positive number.
    // An offset of -12600 gives "-", 12600 / 3600 = 3 and 3600 / 60... that is 1800 / 60 = 30, so
    // "-03:30".
    const long magnitude = offset < 0 ? -offset : offset;
    return fmt::format("{}T{}{}{:02}:{:02}", stamp.substr(0, 10), stamp.substr(11), sign, magnitude / 3600,
                       (magnitude % 3600) / 60);
  }
  const std::optional<database::TimePoint> at = database::parseTime(stamp);
  if (!at) return std::nullopt;
  // Fractions of a second are dropped by rounding down, also for times before 1970.
  return text::rfc3339(std::chrono::floor<std::chrono::seconds>(*at), text::Zone::UTC);
}

// Looks without claiming anything, so a job that passes can still be refused by ExecuteBackupJob
// if another run starts in between. The destination is loaded only to see whether that works.
Result<void> CheckBackupJobCanStart(database::DB& db, const std::string& jobId) {
  auto job = TRY(database::BackupStore(db).Job(jobId));
  if (!job) return notFound("backup job not found");
  TRY(GetDestination(db, job->DestinationID));
  if (RunningBackupJobs::instance().contains(jobId)) return conflict("job is already running");
  return {};
}

Result<void> ExecuteBackupJob(database::DB& db, const std::string& jobId) {
  // Claimed before the log row is opened, so a refused run leaves no row behind. It is released
  // after the log row has been finished, because the guard outlives the try block.
  const RunningBackupJobGuard running(jobId);
  if (!running.held()) return conflict("job is already running");
  const std::string logId = startBackupLog(db, jobId);
  // The catch blocks finish the log row as well; otherwise an exception would leave it standing as
  // "running".
  try {
    return backupRunJob(db, jobId, logId);
  } catch (const std::exception& e) {
    finishBackupLog(db, logId, "failed", 0, std::string("backup run failed: ") + e.what());
    return internal(std::string("backup run failed: ") + e.what());
  } catch (...) {
    finishBackupLog(db, logId, "failed", 0, "backup run failed");
    return internal("backup run failed");
  }
}

std::string backupRunSummary(const std::vector<std::string>& failures, const std::vector<std::string>& warnings,
                             std::size_t done, std::size_t total, std::int64_t bytes) {
  // Divides by 1024 * 1024, so 524288 bytes are shown as 0.50 MB.
  std::string summary = fmt::format("Encrypted backup uploaded for {}/{} account(s) ({:.2f} MB)", done, total,
                                    static_cast<double>(bytes) / 1048576.0);
  if (!failures.empty()) summary += ". Failures: " + text::join(failures, "; ");
  if (!warnings.empty()) summary += ". Warnings: " + text::join(warnings, "; ");
  return summary;
}

// A listing error becomes a warning and an empty choice, not a failure, so the account's files are
// still backed up.
BackupDatabaseChoice chooseBackupDatabases(const Result<std::vector<std::string>>& listed) {
  BackupDatabaseChoice choice;
  if (!listed) {
    choice.warnings.push_back("its databases could not be listed, so none was backed up: " + listed.error().message());
    return choice;
  }
  // Every listed database stays in the metadata, so that a restore can say which one the archive
  // lacks; the archive itself holds only those the dump command accepts.
  choice.databases = *listed;
  for (const std::string& database : *listed) {
    // The command is asked for only to see whether the name is accepted; the result is not used
    // further here.
    if (!system::MySQLDumpCommand(database)) {
      choice.warnings.push_back(fmt::format("database {} was not backed up: its name cannot be dumped", database));
    }
  }
  return choice;
}

Result<AccountBackup> executeBackupForAccount(database::DB& db, std::string_view destinationId,
                                              std::string_view jobName, std::string_view accountId,
                                              std::string_view directory, const backup::SFTPTarget& target,
                                              std::int64_t dbInclude, std::string_view timeText, bool& hostKeyChanged) {
  // Cleared first, so that the early returns below cannot leave a value from an earlier call.
  hostKeyChanged = false;
  const auto name = database::AccountStore(db).Username(accountId);
  if (!name) return wrapped("read the account", name.error());
  const std::string username = name->value_or("");
  // Checked before the name becomes part of a path or file name. An account without a row arrives
  // here as an empty name.
  if (!system::CheckUsername(username)) return notFound("hosting account not found");

  std::string_view relative = directory;
  // Makes "/public_html" mean the folder inside the home directory. Both "" and "/" end up empty
  // and select the whole home.
  if (relative.starts_with('/')) relative.remove_prefix(1);
  const std::string home = system::HomeDir(username);
  const std::string source = relative.empty() ? home : TRY(system::JoinWithin(home, relative));

  BackupDatabaseChoice chosen;
  // With any value other than 1 the choice stays empty: no databases and no warnings.
  if (dbInclude == 1) chosen = chooseBackupDatabases(system::ListDatabasesWithPrefix(username));
  const BackupRunServices services = backupRunServices();
  // Has to come before the build, which takes the finished metadata text as an argument.
  const std::string metadata = TRY(services.metadata(db, accountId, username, chosen.databases));
  // Gives names such as "alice_nightly_1741356309". Pruning later relies on the account and job
  // read back from the file name.
  const std::string baseName = fmt::format("{}_{}_{}", username, jobName, std::time(nullptr));
  // From here on each way out, including a failed upload, removes the local files.
  const BuiltBackupFiles built(TRY(services.build(username, source, baseName, chosen.databases, metadata)));

  // The size is informational: if stat fails it is 0 and the upload still goes ahead.
  struct stat st {};
  const std::int64_t size =
      ::stat(built.get().archivePath.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;

  // The sidecar goes first, so that an archive that can be listed always has its metadata.
  const std::string folder = backupRunDateText(std::time(nullptr)) + "/" + std::string(timeText);
  const backup::Remote<void> uploaded =
      backup::UploadToSFTP(folder, {built.get().metadataPath, built.get().archivePath}, target);
  if (!uploaded.result) {
    // Lets backupRunJob tell a changed host key, which ends its loop, from a failure that concerns
    // this account alone.
    hostKeyChanged = uploaded.hostKeyChanged;
    return std::unexpected(uploaded.result.error());
  }
  // Reached only after a successful upload, so a failed first contact pins nothing. A key that is
  // already set is left as it is.
  if (target.HostKey.empty()) PinHostKey(db, destinationId, uploaded.fingerprint);
  return AccountBackup{size, std::move(chosen.warnings)};
}

// Works in three passes: group the listed files by account and run, delete the oldest runs of each
// account, then try the folders that lost archives.
void pruneOldBackups(std::string_view jobName, std::int64_t keep, const backup::SFTPTarget& target) {
  const auto listed = backup::ListBackupsOnSFTP("", target);
  if (!listed.result) {
    backupPrunePrint(listed.result.error().message());
    return;
  }
  // Each account's runs are counted apart: an account missing from the newer runs (one that
  // failed, or was added to the job later) keeps its own newest ones.
  std::map<std::string, std::map<std::string, BackupPruneRun>> accounts;
  for (const backup::BackupFileInfo& file : *listed.result) {
    if (file.JobName != jobName) continue;
    const std::size_t first = file.FileName.find('/');
    if (first == std::string::npos) continue;
    // In "2025-03-07/14-05-09/name" the slashes are at 10 and 19, so folder gets the first 19
    // characters. Files lying higher up have fewer slashes and are not touched.
    const std::size_t second = file.FileName.find('/', first + 1);
    if (second == std::string::npos) continue;
    const std::string folder = file.FileName.substr(0, second);
    const auto fields = backupParseFields(folder, '-', '/', '-');
    // A folder not named like a run is skipped, so archives placed there by hand are neither
    // counted nor deleted.
    if (!fields) continue;
    std::tm tm = *fields;
    // Creates the run on its first file; further files of the same account in that folder join it
    // and count as one run.
    BackupPruneRun& run = accounts[file.Username][folder];
    run.folder = folder;
    // Reads the fields as if they were UTC. Only the order matters, and this way it does not
    // depend on the machine's time zone.
    run.at = ::timegm(&tm);
    run.dayOfMonth = fields->tm_mday;
    run.archives.push_back(file.FileName);
  }
  // Returns before keep is cast to an unsigned size below, where a negative number would turn into
  // a huge one.
  if (keep < 0) return;
  std::map<std::string, bool> emptied;  // run folder -> every archive deleted from it went
  for (auto& [account, runs] : accounts) {
    std::vector<BackupPruneRun> counted;
    for (auto& [folder, run] : runs) {
      if (run.dayOfMonth == 1 || run.dayOfMonth == 15) continue;
      counted.push_back(std::move(run));
    }
    if (counted.size() <= static_cast<std::size_t>(keep)) continue;
    // Sorts oldest first, so the runs to delete are at the front. With 5 counted runs and keep =
    // 3, excess is 2 and indexes 0 and 1 go.
    std::ranges::sort(counted, {}, &BackupPruneRun::at);
    const std::size_t excess = counted.size() - static_cast<std::size_t>(keep);
    for (std::size_t i = 0; i < excess; ++i) {
      // try_emplace leaves an existing entry alone, so a false set while handling one account is
      // not turned back to true by the next account in the same folder.
      bool& allGone = emptied.try_emplace(counted[i].folder, true).first->second;
      for (const std::string& archive : counted[i].archives) {
        // Only this job's archive and its sidecar: other jobs may share the run folder.
        const backup::Remote<void> deleted = backup::DeleteFromSFTP(archive, target);
        if (!deleted.result) {
          backupPrunePrint(archive + ": " + deleted.result.error().message());
          allGone = false;
        }
      }
    }
  }
  // Done after the loop over accounts, since several of them can have archives in one run folder.
  for (const auto& [folder, allGone] : emptied) {
    if (allGone) backupPruneEmptyFolder(folder, target);
  }
}

// The id is made here and returned even if the insert fails, so a log problem does not stop the
// backup.
std::string startBackupLog(database::DB& db, std::string_view jobId) {
  std::string id = database::newUUID();
  (void)database::BackupStore(db).InsertLog(id, jobId, backupLocalStamp(std::time(nullptr)));
  return id;
}

void progressBackupLog(database::DB& db, std::string_view logId, std::int64_t size, std::string_view message) {
  (void)database::BackupStore(db).ProgressLog(logId, size, message);
}

void finishBackupLog(database::DB& db, std::string_view logId, std::string_view status, std::int64_t size,
                     std::string_view message) {
  (void)database::BackupStore(db).FinishLog(logId, status, size, message);
}

}  // namespace korvel::backup
