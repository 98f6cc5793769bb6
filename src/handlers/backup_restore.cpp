#include "handlers/backup_restore.h"

#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <exception>
#include <set>
#include <thread>

#include "auth/middleware.h"
#include "database/account_store.h"
#include "database/restore_store.h"
#include "database/uuid.h"
#include "handlers/account_restore.h"
#include "handlers/backup_handler.h"
#include "handlers/routes.h"
#include "http/json.h"
#include "system/account_metadata.h"
#include "system/backup_restore.h"
#include "system/crontab.h"
#include "system/mariadb.h"
#include "system/safety.h"
#include "system/sftp_layout.h"

namespace korvel::handlers {
namespace {

constexpr std::string_view kRestoreComplete = "Restoration completed.";

// The decrypted local copy of an archive, removed when the restore is done with it.
class RestoreScratchCopy {
 public:
  explicit RestoreScratchCopy(std::string path) : path_(std::move(path)) {}
  RestoreScratchCopy(const RestoreScratchCopy&) = delete;
  RestoreScratchCopy& operator=(const RestoreScratchCopy&) = delete;
  ~RestoreScratchCopy() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string joinedRestoreNames(const std::vector<std::string>& names) {
  return fmt::format("{}", fmt::join(names, ", "));
}

std::vector<std::string> metadataDatabaseNames(const nlohmann::json& metadata) {
  std::vector<std::string> names;
  const auto it = metadata.find("databases");
  if (it == metadata.end() || !it->is_array()) return names;
  for (const nlohmann::json& entry : *it) {
    if (const std::string name = metadataText(entry, "name"); !name.empty()) names.push_back(name);
  }
  return names;
}

// The archive's base name from a "/"-separated path below the destination root.
std::string restoreBaseName(std::string_view fileName) {
  while (fileName.ends_with('/')) fileName.remove_suffix(1);
  if (fileName.empty()) return ".";
  const std::size_t slash = fileName.rfind('/');
  return std::string(slash == std::string_view::npos ? fileName : fileName.substr(slash + 1));
}

// The run folder of an archive's path: everything before its base name.
std::string_view restoreRunFolder(std::string_view fileName) {
  const std::size_t slash = fileName.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : fileName.substr(0, slash);
}

Result<RestoreBackupRequest> bindRestoreRequest(const http::Context& ctx) {
  const http::JsonInput in = TRY(http::bindJson(ctx));
  RestoreBackupRequest r;
  r.DestinationID = TRY(in.text("destinationId"));
  r.Username = TRY(in.text("username", http::Required));
  r.FileName = TRY(in.text("fileName", http::Required));
  r.FullRestore = TRY(in.boolean("fullRestore"));
  r.SelectedDomains = TRY(in.textList("selectedDomains"));
  r.SelectedDatabases = TRY(in.textList("selectedDatabases"));
  r.SelectedDBUsers = TRY(in.textList("selectedDbUsers"));
  r.RestoreDNS = TRY(in.boolean("restoreDns"));
  r.RestoreCron = TRY(in.boolean("restoreCron"));
  return r;
}

}  // namespace

const RestoreRemote& realRestoreRemote() {
  static const RestoreRemote remote{
      .list = [](std::string_view user, const system::SFTPTarget& t) { return system::ListBackupsOnSFTP(user, t); },
      .download = [](std::string_view path, const system::SFTPTarget& t) { return system::DownloadFromSFTP(path, t); },
      .readMetadata = [](std::string_view path,
                         const system::SFTPTarget& t) { return system::ReadRemoteMetadata(path, t); },
      .startTask = [](std::function<void()> task) { std::thread(std::move(task)).detach(); },
  };
  return remote;
}

std::unique_ptr<RestoreHandler> NewRestoreHandler(database::DB& db, const config::Config& cfg) {
  return std::make_unique<RestoreHandler>(db, cfg);
}

void registerRestoreRoutes(RouteGroups& g, Deps& deps) {
  RestoreHandler& h = *deps.restores;
  const http::Handler fresh = auth::RequireFreshAuth();
  g.admin.get("/backups/remote-files", route(h, &RestoreHandler::GetRemoteBackups));
  g.admin.get("/backups/metadata", route(h, &RestoreHandler::GetBackupMetadata));
  g.admin.get("/backups/restoration-logs", route(h, &RestoreHandler::GetRestorationLogs));
  g.admin.post("/backups/restore", {fresh}, route(h, &RestoreHandler::RestoreAccountBackup));
  g.admin.post("/backups/restore-all", {fresh}, route(h, &RestoreHandler::RestoreAllBackups));
}

// --- Helpers ---

Result<nlohmann::json> readMeta(const std::string& zipPath) {
  const std::string text = TRY(system::ReadBackupMetadata(zipPath));
  nlohmann::json metadata = nlohmann::json::parse(text, nullptr, false);
  if (metadata.is_discarded()) return badInput("invalid metadata: the text is not valid JSON");
  if (!metadata.is_object()) return badInput("invalid metadata: not a JSON object");
  return metadata;
}

Result<void> checkMetadataUser(const nlohmann::json& metadata, std::string_view username) {
  const auto account = metadata.find("account");
  const std::string named = account == metadata.end() ? std::string() : metadataText(*account, "username");
  if (named == username) return {};
  return badInput(fmt::format("the backup's metadata names the account {}, not {}", system::QuotedText(named),
                              system::QuotedText(username)));
}

Result<system::SFTPTarget> loadRestoreDestination(database::DB& db, std::string_view id) {
  LoadedDestination loaded = TRY(getDestination(db, id));
  return std::move(loaded.target);
}

bool validRunDate(std::string_view date) {
  if (date.size() != 10 || date[4] != '-' || date[7] != '-') return false;
  int parts[3] = {0, 0, 0};
  const std::array<std::pair<std::size_t, std::size_t>, 3> spans{{{0, 4}, {5, 2}, {8, 2}}};
  for (std::size_t i = 0; i < spans.size(); ++i) {
    for (std::size_t k = spans[i].first; k < spans[i].first + spans[i].second; ++k) {
      if (date[k] < '0' || date[k] > '9') return false;
      parts[i] = parts[i] * 10 + (date[k] - '0');
    }
  }
  const std::chrono::year_month_day ymd{std::chrono::year(parts[0]),
                                        std::chrono::month(static_cast<unsigned>(parts[1])),
                                        std::chrono::day(static_cast<unsigned>(parts[2]))};
  return ymd.ok();
}

std::vector<system::BackupFileInfo> runArchives(const std::vector<system::BackupFileInfo>& listing,
                                                std::string_view prefix) {
  std::vector<system::BackupFileInfo> kept;
  for (const system::BackupFileInfo& file : listing) {
    if (file.FileName.starts_with(prefix) && system::CheckUsername(file.Username)) kept.push_back(file);
  }
  std::stable_sort(kept.begin(), kept.end(), [](const system::BackupFileInfo& a, const system::BackupFileInfo& b) {
    const std::string_view fa = restoreRunFolder(a.FileName);
    const std::string_view fb = restoreRunFolder(b.FileName);
    if (fa != fb) return fa < fb;
    return a.Timestamp < b.Timestamp;
  });
  return kept;
}

std::string rfc3339Local(std::int64_t unixSeconds) {
  const auto t = static_cast<std::time_t>(unixSeconds);
  std::tm local{};
  localtime_r(&t, &local);
  std::array<char, 40> out{};
  const std::size_t n = std::strftime(out.data(), out.size(), "%Y-%m-%dT%H:%M:%S", &local);
  std::string text(out.data(), n);
  const long offset = local.tm_gmtoff;
  if (offset == 0) return text + "Z";
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  return text + fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

std::string restorationLogTime(std::string_view stored) {
  std::string text(stored);
  if (text.size() >= 19 && text[10] == ' ') text[10] = 'T';
  if (text.size() == 19) text += 'Z';
  return text;
}

// --- Routes ---

Result<void> RestoreHandler::GetRemoteBackups(http::Context& ctx) {
  const std::string accountID = ctx.request().query("accountId").value_or("");
  std::string username;
  if (!accountID.empty() && accountID != "all") {
    username = database::AccountStore(db_).Username(accountID).value_or(std::nullopt).value_or("");
  }
  auto target = loadRestoreDestination(db_, ctx.request().query("destinationId").value_or(""));
  if (!target) return notFound(target.error().message());
  const auto listed = remote_.list(username, *target);
  if (!listed.result) return internal("Failed to list backups: " + listed.result.error().message());
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  database::AccountStore accounts(db_);
  for (const system::BackupFileInfo& file : *listed.result) {
    out.push_back({{"fileName", file.FileName},
                   {"username", file.Username},
                   {"jobName", file.JobName},
                   {"timestamp", rfc3339Local(file.Timestamp)},
                   {"size", file.Size},
                   {"encrypted", file.Encrypted},
                   {"accountExists", accounts.UsernameTaken(file.Username).value_or(false)}});
  }
  ctx.json(200, out);
  return {};
}

Result<void> RestoreHandler::GetBackupMetadata(http::Context& ctx) {
  const std::string file = ctx.request().query("file").value_or("");
  if (file.empty()) return badInput("Query parameter 'file' is required");
  auto target = loadRestoreDestination(db_, ctx.request().query("destinationId").value_or(""));
  if (!target) return notFound(target.error().message());
  const auto read = remote_.readMetadata(file, *target);
  if (!read.result) return internal("Failed to read backup metadata: " + read.result.error().message());
  nlohmann::json metadata = nlohmann::json::parse(*read.result, nullptr, false);
  if (metadata.is_discarded() || !metadata.is_object()) return internal("Failed to parse backup metadata");
  system::stripSecrets(metadata);
  ctx.json(200, metadata);
  return {};
}

Result<void> RestoreHandler::GetRestorationLogs(http::Context& ctx) {
  const std::string id = ctx.request().query("id").value_or("");
  auto row = database::RestoreStore(db_).Log(id);
  if (!row) return std::unexpected(row.error());
  if (id.empty() || !*row) return notFound("Restoration logs not found");
  const database::RestorationLogRow& r = **row;
  ctx.json(200, nlohmann::ordered_json{{"id", r.ID},
                                       {"timestamp", restorationLogTime(r.Timestamp)},
                                       {"restoreType", r.RestoreType},
                                       {"target", r.Target},
                                       {"status", r.Status},
                                       {"currentStep", r.CurrentStep},
                                       {"logOutput", r.LogOutput}});
  return {};
}

Result<void> RestoreHandler::RestoreAccountBackup(http::Context& ctx) {
  const RestoreBackupRequest request = TRY(bindRestoreRequest(ctx));
  if (!system::CheckUsername(request.Username)) return badInput("Invalid username");
  const auto parsed = system::ParseBackupFilename(restoreBaseName(request.FileName), request.Username);
  if (!parsed || parsed->user != request.Username) return badInput("Backup file does not belong to that account");
  auto target = loadRestoreDestination(db_, request.DestinationID);
  if (!target) return notFound(target.error().message());
  const std::string id = database::newUUID();
  startRestore(id, *target, request);
  ctx.json(200, nlohmann::ordered_json{{"message", "Restoration task started"}, {"id", id}});
  return {};
}

Result<void> RestoreHandler::RestoreAllBackups(http::Context& ctx) {
  const http::JsonInput in = TRY(http::bindJson(ctx));
  const std::string destinationID = TRY(in.text("destinationId"));
  const std::string date = TRY(in.text("date", http::Required));
  const std::string time = TRY(in.text("time"));
  if (!validRunDate(date)) return badInput("Date must be YYYY-MM-DD");
  auto target = loadRestoreDestination(db_, destinationID);
  if (!target) return notFound(target.error().message());
  const auto listed = remote_.list("", *target);
  if (!listed.result) return internal("Failed to list backups: " + listed.result.error().message());
  const std::string prefix = time.empty() ? date + "/" : date + "/" + time + "/";
  std::vector<system::BackupFileInfo> archives = runArchives(*listed.result, prefix);
  if (archives.empty()) return notFound("No backups found for " + prefix.substr(0, prefix.size() - 1));
  const std::string id = database::newUUID();
  startRestoreAll(id, std::move(archives), *target);
  ctx.json(200, nlohmann::ordered_json{{"message", "Disaster recovery started"}, {"id", id}});
  return {};
}

// --- Tasks ---

void RestoreHandler::startRestoreTask(const std::string& id, std::string_view restoreType, std::string target,
                                      std::function<void()> body) {
  remote_.startTask([this, id, type = std::string(restoreType), target = std::move(target), body = std::move(body)] {
    try {
      body();
    } catch (const std::exception& e) {
      logRestorationProgress(db_, id, type, target, kRestoreFailed, "Crashed", e.what());
    } catch (...) {
      logRestorationProgress(db_, id, type, target, kRestoreFailed, "Crashed", "the restore task stopped unexpectedly");
    }
  });
}

void RestoreHandler::startRestore(const std::string& id, const system::SFTPTarget& target,
                                  const RestoreBackupRequest& request) {
  startRestoreTask(id, kRestoreGranular, request.Username,
                   [this, id, target, request] { runRestore(id, target, request); });
}

void RestoreHandler::startRestoreAll(const std::string& id, std::vector<system::BackupFileInfo> archives,
                                     const system::SFTPTarget& target) {
  startRestoreTask(id, kRestoreAll, "all",
                   [this, id, target, a = std::move(archives)] { runRestoreAll(id, a, target); });
}

Result<void> RestoreHandler::performFullRestore(std::string_view username, nlohmann::json& metadata,
                                                const std::string& zipPath) {
  if (auto readable = system::VerifyBackupZip(zipPath, metadataDatabaseNames(metadata)); !readable) {
    return wrapped("the backup cannot be read whole, so the account was left as it was", readable.error());
  }
  const std::string user(username);
  return AccountRestorer(db_, cfg_).performFullRestoreFrom(username, metadata, [&](const std::string& home) {
    return system::ExtractAndRestoreBackupZip(zipPath, home, user, true, true);
  });
}

void RestoreHandler::runRestore(const std::string& id, const system::SFTPTarget& target,
                                const RestoreBackupRequest& request) {
  const std::string& user = request.Username;
  const auto report = [&](std::string_view status, std::string_view step, std::string_view message) {
    logRestorationProgress(db_, id, kRestoreGranular, user, status, step, message);
  };
  report(kRestoreRunning, "Downloading", "Downloading (and decrypting) the archive...");
  const auto downloaded = remote_.download(request.FileName, target);
  if (!downloaded.result) {
    report(kRestoreFailed, "Download Failed", downloaded.result.error().message());
    return;
  }
  const RestoreScratchCopy copy(*downloaded.result);
  Result<nlohmann::json> metadata = readMeta(copy.path());
  if (metadata) {
    if (auto named = checkMetadataUser(*metadata, user); !named) metadata = std::unexpected(named.error());
  }
  if (!metadata) {
    report(kRestoreFailed, "Metadata Failed", metadata.error().message());
    return;
  }
  const auto accountID = database::AccountStore(db_).FindIDByUsername(user);
  if (!accountID || !*accountID || request.FullRestore) {
    report(kRestoreRunning, "Full Restore", "Recreating the account from the backup...");
    if (auto restored = performFullRestore(user, *metadata, copy.path()); !restored) {
      report(kRestoreFailed, "Full Restore Failed", restored.error().message());
    } else {
      report(kRestoreSuccess, "Complete", kRestoreComplete);
    }
    return;
  }

  AccountRestorer restorer(db_, cfg_);
  const std::string& account = **accountID;
  const std::string home = system::HomeDir(user);
  const nlohmann::json domains = metadata->contains("domains") ? (*metadata)["domains"] : nlohmann::json();
  std::vector<std::string> warnings;
  if (!request.SelectedDomains.empty()) {
    report(kRestoreRunning, "Restoring Files", "Restoring files for: " + joinedRestoreNames(request.SelectedDomains));
    if (auto files = system::ExtractAndRestoreGranularBackupZip(copy.path(), home, user, request.SelectedDomains, {},
                                                                domains, false, false);
        !files) {
      warnings.push_back(files.error().message());
    }
    restorer.rewriteVhosts(account);
  }
  if (!request.SelectedDatabases.empty()) {
    report(kRestoreRunning, "Restoring Databases", "Importing: " + joinedRestoreNames(request.SelectedDatabases));
    // A live database goes only when the archive holds the dump that replaces it.
    const std::set<std::string> dumps = system::BackupDumpNames(copy.path()).value_or(std::set<std::string>{});
    for (const std::string& name : request.SelectedDatabases) {
      if (!name.starts_with(user + "_")) continue;
      if (!dumps.contains(name)) {
        warnings.push_back(fmt::format("database {} is not in the backup; the live database was kept", name));
        continue;
      }
      (void)system::DropDatabase(name);
    }
    if (auto imported = system::ExtractAndRestoreGranularBackupZip(
            copy.path(), home, user, {}, request.SelectedDatabases, nlohmann::json(), false, false);
        !imported) {
      warnings.push_back(imported.error().message());
    }
    restorer.registerDatabases(account, user);
  }
  for (const std::string& dbUser : request.SelectedDBUsers) {
    if (std::string warning = restorer.restoreDBUser(*metadata, account, user, dbUser); !warning.empty()) {
      warnings.push_back(std::move(warning));
    }
  }
  if (request.RestoreDNS) restorer.restoreDNS(*metadata, account);
  if (request.RestoreCron) (void)system::saveCrontab(user, metadataText(*metadata, "cronJobs"));
  if (warnings.empty()) {
    report(kRestoreSuccess, "Complete", kRestoreComplete);
  } else {
    report(kRestoreSuccess, "Complete with warnings", fmt::format("{}", fmt::join(warnings, "\n")));
  }
}

void RestoreHandler::runRestoreAll(const std::string& id, const std::vector<system::BackupFileInfo>& archives,
                                   const system::SFTPTarget& target) {
  const auto report = [&](std::string_view status, std::string_view step, std::string_view message) {
    logRestorationProgress(db_, id, kRestoreAll, "all", status, step, message);
  };
  report(kRestoreRunning, "Starting", fmt::format("Found {} archives.", archives.size()));
  std::size_t position = 0;
  for (const system::BackupFileInfo& archive : archives) {
    ++position;
    const std::string& user = archive.Username;
    report(kRestoreRunning, "Restoring " + user, fmt::format("[{}/{}] {}", position, archives.size(), user));
    const auto downloaded = remote_.download(archive.FileName, target);
    if (!downloaded.result) {
      report(kRestoreRunning, "Account Failed", user + ": " + downloaded.result.error().message());
      continue;
    }
    const RestoreScratchCopy copy(*downloaded.result);
    Result<nlohmann::json> metadata = readMeta(copy.path());
    Result<void> restored =
        metadata ? checkMetadataUser(*metadata, user) : Result<void>(std::unexpected(metadata.error()));
    if (restored) restored = performFullRestore(user, *metadata, copy.path());
    if (!restored) report(kRestoreRunning, "Account Failed", user + ": " + restored.error().message());
  }
  report(kRestoreSuccess, "Complete", "Disaster recovery finished.");
}

}  // namespace korvel::handlers
