// Backup jobs: the list, creation, change, deletion and manual run; the run logs with their
// writers; and the routes of the whole backup area.
#include <exception>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/middleware.h"
#include "backup/destinations.h"
#include "backup/run.h"
#include "common/background.h"
#include "common/log.h"
#include "database/account_store.h"
#include "database/backup_store.h"
#include "database/uuid.h"
#include "handlers/backup_handler.h"
#include "handlers/routes.h"
#include "http/json.h"
#include "system/cronexpr.h"
#include "system/safety.h"

namespace korvel::handlers {
namespace {

constexpr std::int64_t kBackupLogLimit = 200;

// A job as a request carries it; echoed back as received.
struct BackupJobInput {
  // Only this part is validated and stored. The binder leaves the row's own NextRun and CreatedAt
  // unset; the two fields below serve the answer alone.
  database::BackupJobRow row;
  nlohmann::json nextRun = nullptr;
  nlohmann::json createdAt = "0001-01-01T00:00:00Z";
};

// Reads the body for both creating and updating. The id it binds does not last: CreateJob replaces
// it with a new UUID and UpdateJob with the one from the route.
Result<BackupJobInput> bindBackupJob(const http::Context& ctx) {
  const http::JsonInput in = TRY(http::bindJson(ctx));
  BackupJobInput job;
  job.row.ID = TRY(in.text("id"));
  job.row.Name = TRY(in.text("name", http::Required));
  job.row.AccountID = TRY(in.text("accountId", http::Required));
  job.row.DestinationID = TRY(in.text("destinationId"));
  job.row.DestinationName = TRY(in.text("destinationName"));
  job.row.Directory = TRY(in.text("directory"));
  job.row.Schedule = TRY(in.text("schedule", http::Required));
  job.row.DBInclude = TRY(in.integer("dbInclude"));
  job.row.RetentionCount = TRY(in.integer("retentionCount"));
  // Asking has() first keeps the struct's defaults for absent fields: null for nextRun and the
  // year 1 time for createdAt.
  if (in.has("nextRun")) job.nextRun = TRY(in.text("nextRun"));
  if (in.has("createdAt")) job.createdAt = TRY(in.text("createdAt"));
  return job;
}

// Both times are passed in because their source differs: ListJobs formats the stored stamps, while
// CreateJob and UpdateJob hand back the request's values.
nlohmann::ordered_json backupJobJson(const database::BackupJobRow& j, const nlohmann::json& nextRun,
                                     const nlohmann::json& createdAt) {
  nlohmann::ordered_json out;
  out["id"] = j.ID;
  out["name"] = j.Name;
  out["accountId"] = j.AccountID;
  out["destinationId"] = j.DestinationID;
  out["destinationName"] = j.DestinationName;
  out["directory"] = j.Directory;
  out["schedule"] = j.Schedule;
  out["dbInclude"] = j.DBInclude;
  out["retentionCount"] = j.RetentionCount;
  out["nextRun"] = nextRun;
  out["createdAt"] = createdAt;
  return out;
}

// A missing stamp and one that cannot be converted both become null, so a single odd row does not
// fail a whole list. Callers pass local as true for next runs and log times, and false for
// creation times.
nlohmann::json backupStampJson(const std::optional<std::string>& stored, bool local) {
  if (!stored) return nullptr;
  if (auto text = backup::backupStampRFC3339(*stored, local)) return *text;
  return nullptr;
}

// The checks and normalisation every saved job goes through; the error text is the answer.
Result<void> validateBackupJob(database::DB& db, database::BackupJobRow& job) {
  // The row is taken by reference because a check may also correct it, so callers must store the
  // row after this call and not a copy made before it.
  if (!system::ValidCronExpr(job.Schedule)) {
    return badInput("Invalid schedule: use 5 cron fields (numbers, *, ranges, lists, steps \u2265 1)");
  }
  if (!system::ValidSafeName(job.Name)) {
    return badInput("Job name may contain letters, digits, dot, dash and underscore only");
  }
  // "all" stands for every account and has no record to look up. For other ids, a failed lookup is
  // an internal error, while an empty status means that the account does not exist.
  if (job.AccountID != "all") {
    auto status = database::AccountStore(db).Status(job.AccountID);
    if (!status) return internal("Failed to look up the account");
    if (!*status) return badInput("Account not found");
  }
  // A std::string can hold a NUL byte, but C path calls stop at it: "/a", NUL, "b" would be
  // checked as one path and used as "/a". An empty directory passes.
  if (job.Directory.find("..") != std::string::npos || job.Directory.find('\0') != std::string::npos) {
    return badInput("Invalid directory");
  }
  // Negative counts are corrected and not refused: -3 is stored, and answered, as 0.
  if (job.RetentionCount < 0) job.RetentionCount = 0;
  return {};
}

// A classic job writes ZIP archives over SFTP: a job on a local folder could never run, so it is
// refused when it is saved rather than failing at every run.
Result<void> checkBackupJobDestination(database::BackupStore& store, std::string_view id) {
  // No destination is acceptable at this point, since each caller fills the gap afterwards:
  // CreateJob from the oldest SFTP destination, UpdateJob from the stored job.
  if (id.empty()) return {};
  auto found = store.Destination(id);
  if (!found) return internal("Failed to look up the backup destination");
  const auto& destination = *found;
  if (!destination) return badInput("Backup destination not found");
  if (destination->Kind != "sftp") return badInput(std::string(backup::kClassicBackupNeedsSftp));
  return {};
}

void backupJobPrintError(const std::string& id, std::string_view what) {
  log::stdoutLine(fmt::format("[BACKUP JOB ERROR] job {}: {}", id, what));
}

// The task may outlive the request, so it holds its own copy of the id. The database is captured
// by reference and must therefore stay alive until the run has ended.
void startBackupJobInBackground(database::DB& db, const std::string& id) {
  startBackgroundTask(
      "backup-job",
      [&db, id] {
        // By now there is no request left to answer, so a returned error goes to standard output.
        // The last argument sends the text it receives to the same line format.
        if (auto ran = backup::ExecuteBackupJob(db, id); !ran) backupJobPrintError(id, ran.error().message());
      },
      [id](std::string_view what) { backupJobPrintError(id, what); });
}

}  // namespace

std::unique_ptr<BackupHandler> NewBackupHandler(database::DB& db) { return std::make_unique<BackupHandler>(db); }

// deps.backups must be set before this runs, as it is dereferenced at once. In the routes that
// list it, the fresh guard comes ahead of the handler. The GET on /backups/remote-files is
// registered with the restore routes; only its DELETE is here.
void registerBackupRoutes(RouteGroups& g, Deps& deps) {
  BackupHandler& b = *deps.backups;
  const http::Handler fresh = auth::RequireFreshAuth();
  g.admin.get("/backups/destinations", route(b, &BackupHandler::GetDestinations));
  g.admin.post("/backups/destinations", {fresh}, route(b, &BackupHandler::SaveDestination));
  g.admin.post("/backups/destinations/test", {fresh}, route(b, &BackupHandler::TestSFTPConnection));
  g.admin.del("/backups/destinations/:id", {fresh}, route(b, &BackupHandler::DeleteDestination));
  g.admin.del("/backups/remote-files", {fresh}, route(b, &BackupHandler::DeleteRemoteBackup));
  g.admin.get("/backups/jobs", route(b, &BackupHandler::ListJobs));
  g.admin.post("/backups/jobs", route(b, &BackupHandler::CreateJob));
  g.admin.put("/backups/jobs/:id", route(b, &BackupHandler::UpdateJob));
  g.admin.del("/backups/jobs/:id", route(b, &BackupHandler::DeleteJob));
  g.admin.post("/backups/jobs/:id/run", route(b, &BackupHandler::RunJob));
  g.admin.get("/backups/logs", route(b, &BackupHandler::ListLogs));
}

Result<void> BackupHandler::ListJobs(http::Context& ctx) {
  std::optional<std::string> accountId = ctx.request().query("accountId");
  // "?accountId=" is treated like a missing parameter; otherwise the list would be filtered by an
  // empty account id.
  if (accountId && accountId->empty()) accountId.reset();
  auto jobs = database::BackupStore(db_).ListJobs(accountId);
  if (!jobs) return internal("Failed to fetch backup jobs");
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const database::BackupJobRow& j : *jobs) {
    out.push_back(backupJobJson(j, backupStampJson(j.NextRun, true), backupStampJson(j.CreatedAt, false)));
  }
  ctx.json(200, out);
  return {};
}

Result<void> BackupHandler::CreateJob(http::Context& ctx) {
  BackupJobInput job = TRY(bindBackupJob(ctx));
  TRY(validateBackupJob(db_, job.row));
  database::BackupStore store(db_);
  // Checks only an id the request named, which is why it comes before the fallback below.
  TRY(checkBackupJobDestination(store, job.row.DestinationID));
  // The fallback takes the oldest SFTP destination. If there is none, the job is still saved, with
  // an empty destination id.
  if (job.row.DestinationID.empty()) {
    auto oldest = store.OldestSFTPDestination();
    if (!oldest) return internal("Failed to register backup job");
    if (const auto& first = *oldest) job.row.DestinationID = first->ID;
  }
  job.row.ID = database::newUUID();
  if (!store.InsertJob(job.row)) return internal("Failed to register backup job");
  // The answer shows the destination id actually stored, but destinationName comes back as the
  // request sent it, even when the fallback chose the destination.
  ctx.json(201, backupJobJson(job.row, job.nextRun, job.createdAt));
  return {};
}

Result<void> BackupHandler::UpdateJob(http::Context& ctx) {
  BackupJobInput job = TRY(bindBackupJob(ctx));
  TRY(validateBackupJob(db_, job.row));
  // The route decides which job is changed; an id in the body that differs from it has no effect.
  job.row.ID = std::string(ctx.param("id"));
  database::BackupStore store(db_);
  TRY(checkBackupJobDestination(store, job.row.DestinationID));
  // Leaving the destination out of an update means keeping the stored one. If the job is not
  // found, the id stays empty and the update goes ahead with it.
  if (job.row.DestinationID.empty()) {
    auto stored = store.Job(job.row.ID);
    if (!stored) return internal("Failed to update backup job");
    if (const std::optional<database::BackupJobRow>& row = *stored) job.row.DestinationID = row->DestinationID;
  }
  if (!store.UpdateJob(job.row)) return internal("Failed to update backup job");
  ctx.json(200, backupJobJson(job.row, job.nextRun, job.createdAt));
  return {};
}

Result<void> BackupHandler::DeleteJob(http::Context& ctx) {
  // The job is not looked up first; the only error answered here is a failed store call.
  if (!database::BackupStore(db_).DeleteJob(ctx.param("id"))) return internal("Failed to delete backup job");
  ctx.message("Backup job deleted");
  return {};
}

Result<void> BackupHandler::RunJob(http::Context& ctx) {
  const std::string id(ctx.param("id"));
  // The existence check comes first so that an unknown id gets a plain 404, ahead of the start
  // conditions checked next.
  auto exists = database::BackupStore(db_).JobExists(id);
  if (!exists) return internal("Failed to look up the backup job");
  if (!*exists) return notFound("Backup job not found");
  // What would stop the run at once is answered here, not reported as a start.
  TRY(backup::CheckBackupJobCanStart(db_, id));
  // Catches only a failure to launch the task. Errors of the run itself come after this answer and
  // go through backupJobPrintError.
  try {
    startBackupJobInBackground(db_, id);
  } catch (const std::exception&) {
    return internal("Failed to start the backup job");
  }
  ctx.message("Backup job execution started in background");
  return {};
}

Result<void> BackupHandler::ListLogs(http::Context& ctx) {
  auto logs = database::BackupStore(db_).ListLogs(kBackupLogLimit);
  if (!logs) return internal("Failed to fetch backup logs");
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const database::BackupLogRow& l : *logs) {
    nlohmann::ordered_json entry;
    entry["id"] = l.ID;
    entry["jobId"] = l.JobID;
    entry["jobName"] = l.JobName;
    // Log times use the same local setting as next runs, and an unreadable one shows as null while
    // the rest of the entry stays.
    entry["timestamp"] = backupStampJson(l.Timestamp, true);
    entry["status"] = l.Status;
    entry["sizeBytes"] = l.SizeBytes;
    entry["logMessage"] = l.Message;
    out.push_back(std::move(entry));
  }
  ctx.json(200, out);
  return {};
}

}  // namespace korvel::handlers
