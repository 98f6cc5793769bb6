/*
 * Lets administrators list the archives on a backup destination, read an archive's metadata and
 * start restores of one account or of a whole run. The routes that touch archives load the
 * destination first, then ask remote_ for data or hand the work to restorer_. Each restore is
 * started under a new UUID that goes back to the client, and the log route looks up a restore's
 * record by id. Checks on a request have to come before the start, because the answer reports only
 * that the task began.
 */
#include "handlers/backup_restore.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <map>

#include "auth/middleware.h"
#include "backup/account_metadata.h"
#include "backup/sftp_layout.h"
#include "common/time_text.h"
#include "database/account_store.h"
#include "database/restore_store.h"
#include "database/uuid.h"
#include "handlers/routes.h"
#include "http/json.h"
#include "system/safety.h"

namespace korvel::handlers {
namespace {

// Only the account name and the file name are required. The full-restore flag and the selection
// lists are passed on as sent, without being reconciled here, and an empty destination id is left
// for loadRestoreDestination to judge.
Result<backup::RestoreBackupRequest> bindRestoreRequest(const http::Context& ctx) {
  const http::JsonInput in = TRY(http::bindJson(ctx));
  backup::RestoreBackupRequest r;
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

std::unique_ptr<RestoreHandler> NewRestoreHandler(database::DB& db, const config::Config& cfg) {
  return std::make_unique<RestoreHandler>(db, cfg);
}

// deps.restores must be set before this call. The two routes that start a restore pass the fresh
// guard first, while the three reading routes go straight to their handlers.
void registerRestoreRoutes(RouteGroups& g, Deps& deps) {
  RestoreHandler& h = *deps.restores;
  const http::Handler fresh = auth::RequireFreshAuth();
  g.admin.get("/backups/remote-files", route(h, &RestoreHandler::GetRemoteBackups));
  g.admin.get("/backups/metadata", route(h, &RestoreHandler::GetBackupMetadata));
  g.admin.get("/backups/restoration-logs", route(h, &RestoreHandler::GetRestorationLogs));
  g.admin.post("/backups/restore", {fresh}, route(h, &RestoreHandler::RestoreAccountBackup));
  g.admin.post("/backups/restore-all", {fresh}, route(h, &RestoreHandler::RestoreAllBackups));
}

// Used for archive times, which arrive as Unix seconds and are shown in the server's local zone,
// unlike the log times below, which are marked as UTC.
std::string rfc3339Local(std::int64_t unixSeconds) {
  return text::rfc3339(static_cast<std::time_t>(unixSeconds), 0, text::Zone::Local);
}

// Rewrites the stored form without parsing it: "2024-05-01 10:20:30" has 19 characters, so the
// space at index 10 becomes T and a Z is added, giving "2024-05-01T10:20:30Z". Longer text keeps
// its ending, and shorter text comes back unchanged.
std::string restorationLogTime(std::string_view stored) {
  std::string text(stored);
  if (text.size() >= 19 && text[10] == ' ') text[10] = 'T';
  if (text.size() == 19) text += 'Z';
  return text;
}

// --- Routes ---

Result<void> RestoreHandler::GetRemoteBackups(http::Context& ctx) {
  // No account and "all" both leave the username empty, which is also what RestoreAllBackups
  // passes to list the whole destination.
  const std::string accountID = ctx.request().query("accountId").value_or("");
  std::string username;
  if (!accountID.empty() && accountID != "all") {
    username = TRY(database::AccountStore(db_).Username(accountID)).value_or("");
    // Without this stop, an unknown account would go on with an empty name and get the listing
    // meant for all accounts.
    if (username.empty()) return notFound("Account not found");
  }
  auto target = backup::loadRestoreDestination(db_, ctx.request().query("destinationId").value_or(""));
  if (!target) return notFound(target.error().message());
  const auto listed = remote_.list(username, *target);
  if (!listed.result) return internal("Failed to list backups: " + listed.result.error().message());
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  database::AccountStore accounts(db_);
  for (const backup::BackupFileInfo& file : *listed.result) {
    // Looked up for each file, so the client can tell archives of existing accounts from those
    // whose account is gone. One failed lookup ends the request instead of answering a partial
    // list.
    const bool exists = TRY(accounts.UsernameTaken(file.Username));
    out.push_back({{"fileName", file.FileName},
                   {"username", file.Username},
                   {"jobName", file.JobName},
                   {"timestamp", rfc3339Local(file.Timestamp)},
                   {"size", file.Size},
                   {"encrypted", file.Encrypted},
                   {"accountExists", exists}});
  }
  ctx.json(200, out);
  return {};
}

Result<void> RestoreHandler::GetBackupMetadata(http::Context& ctx) {
  const std::string file = ctx.request().query("file").value_or("");
  if (file.empty()) return badInput("Query parameter 'file' is required");
  auto target = backup::loadRestoreDestination(db_, ctx.request().query("destinationId").value_or(""));
  if (!target) return notFound(target.error().message());
  const auto read = remote_.readMetadata(file, *target);
  if (!read.result) return internal("Failed to read backup metadata: " + read.result.error().message());
  // With exceptions switched off, broken JSON comes back as a discarded value instead of throwing.
  // Valid JSON that is not an object, such as a list, is refused as well.
  nlohmann::json metadata = nlohmann::json::parse(*read.result, nullptr, false);
  if (metadata.is_discarded() || !metadata.is_object()) return internal("Failed to parse backup metadata");
  // Has to happen before the answer is written, since the metadata object is sent whole.
  backup::stripSecrets(metadata);
  ctx.json(200, metadata);
  return {};
}

Result<void> RestoreHandler::GetRestorationLogs(http::Context& ctx) {
  const std::string id = ctx.request().query("id").value_or("");
  auto row = database::RestoreStore(db_).Log(id);
  if (!row) return std::unexpected(row.error());
  // Moved into a local so that the reference r below stays valid while the answer is built. An
  // empty id and an unknown one get the same 404.
  const std::optional<database::RestorationLogRow> found = std::move(*row);
  if (id.empty() || !found.has_value()) return notFound("Restoration logs not found");
  const database::RestorationLogRow& r = found.value();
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
  const backup::RestoreBackupRequest request = TRY(bindRestoreRequest(ctx));
  if (!system::CheckUsername(request.Username)) return badInput("Invalid username");
  // The file name is parsed with the requested account and the user found in it is compared again,
  // so one account's archive is not restored under another name. This is settled before the
  // destination is loaded.
  const auto parsed = backup::ParseBackupFilename(backup::restoreBaseName(request.FileName), request.Username);
  if (!parsed || parsed->user != request.Username) return badInput("Backup file does not belong to that account");
  auto target = backup::loadRestoreDestination(db_, request.DestinationID);
  if (!target) return notFound(target.error().message());
  const std::string id = database::newUUID();
  restorer_.startRestore(id, *target, request);
  ctx.json(200, nlohmann::ordered_json{{"message", "Restoration task started"}, {"id", id}});
  return {};
}

Result<void> RestoreHandler::RestoreAllBackups(http::Context& ctx) {
  const http::JsonInput in = TRY(http::bindJson(ctx));
  const std::string destinationID = TRY(in.text("destinationId"));
  const std::string date = TRY(in.text("date", http::Required));
  const std::string time = TRY(in.text("time"));
  // The date becomes the start of a folder prefix below, so its form is checked before the
  // destination is loaded or listed.
  if (!backup::validRunDate(date)) return badInput("Date must be YYYY-MM-DD");
  auto target = backup::loadRestoreDestination(db_, destinationID);
  if (!target) return notFound(target.error().message());
  const auto listed = remote_.list("", *target);
  if (!listed.result) return internal("Failed to list backups: " + listed.result.error().message());
  // Without a time, the prefix covers the whole day: "2024-05-01/". With the time "02" it is
  // "2024-05-01/02/", and the closing slash keeps it from also being the start of
  // "2024-05-01/02-30/".
  const std::string prefix = time.empty() ? date + "/" : date + "/" + time + "/";
  std::vector<backup::BackupFileInfo> archives = backup::runArchives(*listed.result, prefix);
  // An empty selection is answered before an id is made or a task started; the text drops the
  // prefix's closing slash.
  if (archives.empty()) return notFound("No backups found for " + prefix.substr(0, prefix.size() - 1));
  const std::string id = database::newUUID();
  // The list is moved into the task and must not be read here afterwards.
  restorer_.startRestoreAll(id, std::move(archives), *target);
  ctx.json(200, nlohmann::ordered_json{{"message", "Disaster recovery started"}, {"id", id}});
  return {};
}

}  // namespace korvel::handlers
