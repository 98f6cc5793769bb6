// The administrators' snapshot routes: listings from the index cache and its refresh, the keys,
// manual runs and their history, deletion and cleanup, and the routes of the whole area.
#include "handlers/snapshots.h"

#include <chrono>
#include <exception>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/middleware.h"
#include "backup/stream.h"
#include "database/account_store.h"
#include "database/snapshot_schedule_store.h"
#include "database/snapshot_store.h"
#include "database/uuid.h"
#include "handlers/routes.h"
#include "http/json.h"
#include "snapshot/engine.h"
#include "snapshot/restore.h"
#include "system/safety.h"
#include "system/ssh_key.h"

namespace korvel::handlers {
namespace {

// Passed to ListRuns as its limit, so the history answer has no paging.
constexpr std::int64_t kSnapshotRunsShown = 100;
constexpr std::chrono::hours kSnapshotCleanupGrace{24};

// The cast changes only the tick length to the one snapshotRfc3339 takes; the clock stays the
// same, and digits finer than the target tick are cut off.
std::string snapshotsTimeText(database::TimePoint t) {
  return snapshot::snapshotRfc3339(std::chrono::time_point_cast<snapshot::SnapshotClock::duration>(t));
}

// Holds the destination's lock exclusively and its repository open for one request.
struct SnapshotsExclusive {
  // Declared before repo so that it is destroyed after it: the destructor body closes the
  // repository first, and only then do the members go, the lock last. Swapping the two fields
  // would free the lock before the repository object is gone.
  std::optional<snapshot::DestHold> hold;
  std::unique_ptr<snapshot::Repo> repo;
  SnapshotsExclusive() = default;
  SnapshotsExclusive(const SnapshotsExclusive&) = delete;
  SnapshotsExclusive& operator=(const SnapshotsExclusive&) = delete;
  // repo is still null when opening failed after the lock was taken; then only the lock is let go.
  ~SnapshotsExclusive() {
    if (repo) snapshot::closeRepo(*repo);
  }
};

// Opening failures, the lock file's included, are failures of the destination (502).
Result<void> snapshotsOpenExclusive(database::DB& db, const std::string& destinationId, SnapshotsExclusive& held) {
  // The lock comes before the repository is opened, so the repository is never open here without
  // it.
  auto hold = snapshot::DestHold::exclusive(destinationId);
  if (!hold) return std::unexpected(Error(ErrorKind::Remote, hold.error().message()));
  // From here the caller's object owns the lock. If openRepo fails below, the lock lasts until
  // that object is destroyed, which happens when the handler returns.
  held.hold.emplace(std::move(*hold));
  snapshot::SnapDest dest;
  auto opened = snapshot::openRepo(db, destinationId, dest);
  if (!opened) return std::unexpected(Error(ErrorKind::Remote, opened.error().message()));
  held.repo = std::move(*opened);
  return {};
}

}  // namespace

// Checks only that the fields are present and of the right type. Username may be left out here,
// and whether the chosen parts make a valid restore is left to StartSnapshotRestore.
Result<snapshot::SnapshotRestoreRequest> bindSnapshotRestoreRequest(const http::Context& ctx) {
  const http::JsonInput in = TRY(http::bindJson(ctx));
  snapshot::SnapshotRestoreRequest r;
  r.DestinationID = TRY(in.text("destinationId", http::Required));
  r.Username = TRY(in.text("username"));
  r.SnapshotID = TRY(in.text("snapshotId", http::Required));
  r.Full = TRY(in.boolean("full"));
  r.Paths = TRY(in.textList("paths"));
  r.ToFolder = TRY(in.boolean("toFolder"));
  r.Databases = TRY(in.textList("databases"));
  r.DBUsers = TRY(in.textList("dbUsers"));
  r.Cron = TRY(in.boolean("cron"));
  r.DNS = TRY(in.boolean("dns"));
  return r;
}

// A refused request returns StartSnapshotRestore's error unchanged and no answer body is written.
// On success the id is answered so that the client can refer to the restore it started.
Result<void> startSnapshotRestore(http::Context& ctx, database::DB& db, const config::Config& cfg,
                                  std::string_view restoreType, const snapshot::SnapshotRestoreRequest& request) {
  const std::string id = TRY(snapshot::StartSnapshotRestore(db, cfg, restoreType, request));
  ctx.json(200, nlohmann::ordered_json{{"message", "Restore started"}, {"id", id}});
  return {};
}

// The handler keeps both arguments as references, so the database and the configuration must
// outlive it.
std::unique_ptr<SnapshotHandler> NewSnapshotHandler(database::DB& db, const config::Config& cfg) {
  return std::make_unique<SnapshotHandler>(db, cfg);
}

// Dereferences deps.snapshots at once, so the handler must have been created before the routes are
// registered. Creating and changing a schedule share one method, which tells them apart by id.
void registerSnapshotRoutes(RouteGroups& g, Deps& deps) {
  SnapshotHandler& s = *deps.snapshots;
  // Shared by the four routes that reveal the recovery key, restore, delete or clean up. Starting
  // a run and editing schedules are registered without it.
  const http::Handler fresh = auth::RequireFreshAuth();
  g.admin.get("/snapshots", route(s, &SnapshotHandler::List));
  g.admin.get("/snapshots/ssh-key", route(s, &SnapshotHandler::SSHPublicKey));
  g.admin.get("/snapshots/recovery-key", {fresh}, route(s, &SnapshotHandler::RecoveryKey));
  g.admin.post("/snapshots/run", route(s, &SnapshotHandler::Run));
  g.admin.get("/snapshots/runs", route(s, &SnapshotHandler::Runs));
  g.admin.get("/snapshots/browse", route(s, &SnapshotHandler::Browse));
  g.admin.get("/snapshots/download", route(s, &SnapshotHandler::Download));
  g.admin.post("/snapshots/restore", {fresh}, route(s, &SnapshotHandler::Restore));
  g.admin.post("/snapshots/delete", {fresh}, route(s, &SnapshotHandler::Delete));
  g.admin.post("/snapshots/cleanup", {fresh}, route(s, &SnapshotHandler::Cleanup));
  g.admin.get("/snapshots/schedules", route(s, &SnapshotHandler::Schedules));
  g.admin.post("/snapshots/schedules", route(s, &SnapshotHandler::SaveSchedule));
  g.admin.put("/snapshots/schedules/:id", route(s, &SnapshotHandler::SaveSchedule));
  g.admin.del("/snapshots/schedules/:id", route(s, &SnapshotHandler::DeleteSchedule));
  g.admin.post("/snapshots/schedules/:id/run", route(s, &SnapshotHandler::RunSchedule));
}

// Leaves out "username" and "problems" when they are empty, so readers must treat both keys as
// optional; the other keys are always present.
nlohmann::ordered_json snapRowJson(const database::SnapshotIndexRow& row) {
  nlohmann::ordered_json out;
  out["id"] = row.SnapID;
  out["kind"] = row.Kind;
  if (!row.Username.empty()) out["username"] = row.Username;
  out["createdAt"] = snapshotsTimeText(row.CreatedAt);
  out["status"] = row.Status;
  out["files"] = row.Files;
  out["bytes"] = row.Bytes;
  out["newBytes"] = row.NewBytes;
  out["databases"] = row.Databases;
  if (!row.Problems.empty()) out["problems"] = row.Problems;
  return out;
}

// Answers from the index and groups its rows into one list for the server and one for each account
// name. The repository is involved only when a refresh is asked for.
Result<void> SnapshotHandler::List(http::Context& ctx) {
  const std::string dest = ctx.request().query("destinationId").value_or("");
  if (dest.empty()) return badInput("destinationId is required");
  // Only the exact value "1" refreshes. A failed refresh ends the request with a remote error, so
  // old rows are not passed off as fresh.
  if (ctx.request().query("refresh") == "1") {
    if (auto refreshed = snapshot::RefreshIndex(db_, dest); !refreshed) {
      return std::unexpected(Error(ErrorKind::Remote, refreshed.error().message()));
    }
  }
  const std::string username = ctx.request().query("username").value_or("");
  // Starts as an array so that a destination without server snapshots answers [] and not null.
  nlohmann::ordered_json server = nlohmann::ordered_json::array();
  // Rows come newest first, so each account's list keeps that order; accounts by name.
  std::map<std::string, nlohmann::ordered_json> byAccount;
  const std::vector<database::SnapshotIndexRow> rows = TRY(snapshot::IndexRows(db_, dest, "", username));
  for (const database::SnapshotIndexRow& row : rows) {
    // Server rows are taken out first; rows of any other kind are grouped by user name.
    if (row.Kind == "server") {
      server.push_back(snapRowJson(row));
      continue;
    }
    auto [entry, added] = byAccount.try_emplace(row.Username, nlohmann::ordered_json::array());
    // try_emplace leaves an existing list alone, so the first row of a name creates the array and
    // later ones are appended. Rows for anna, ben, anna give anna two entries and ben one.
    entry->second.push_back(snapRowJson(row));
  }
  nlohmann::ordered_json accounts = nlohmann::ordered_json::array();
  database::AccountStore accountStore(db_);
  // The reference is not const because each list is moved out; byAccount is not read again
  // afterwards.
  for (auto& [name, snapshots] : byAccount) {
    // A store error fails the whole listing, while a name without an account is no error: its
    // snapshots are still listed, with an empty accountId.
    const std::optional<std::string> found = TRY(accountStore.FindIDByUsername(name));
    nlohmann::ordered_json entry;
    entry["username"] = name;
    entry["accountId"] = found.value_or(std::string());
    entry["snapshots"] = std::move(snapshots);
    accounts.push_back(std::move(entry));
  }
  nlohmann::ordered_json out;
  out["serverId"] = snapshot::serverID(db_);
  out["accounts"] = std::move(accounts);
  out["server"] = std::move(server);
  ctx.json(200, out);
  return {};
}

// Answers the public key only, which is why the route asks for no fresh authentication, unlike the
// recovery key.
Result<void> SnapshotHandler::SSHPublicKey(http::Context& ctx) {
  auto key = system::BackupSSHPublicKey();
  if (!key) return internal("Could not create the backup SSH key");
  ctx.json(200, nlohmann::ordered_json{{"publicKey", *key}, {"serverId", snapshot::serverID(db_)}});
  return {};
}

// Formats the backup key itself for the administrator to keep, so this answer is secret and its
// route must stay behind fresh authentication. The serverId tells which server the key belongs to.
Result<void> SnapshotHandler::RecoveryKey(http::Context& ctx) {
  auto key = backup::BackupKey();
  if (!key) return internal("Backup key unavailable");
  ctx.json(200, nlohmann::ordered_json{{"recoveryKey", snapshot::FormatRecoveryKey(*key)},
                                       {"serverId", snapshot::serverID(db_)}});
  return {};
}

// Validates the selection, starts the run and answers without waiting for it, so 200 means started
// and not completed. The outcome is found through the run history. ScheduleID and Policy keep
// their defaults, since no schedule is involved.
Result<void> SnapshotHandler::Run(http::Context& ctx) {
  const http::JsonInput in = TRY(http::bindJson(ctx));
  snapshot::SnapRunTarget target;
  target.DestinationID = TRY(in.text("destinationId", http::Required));
  target.AccountIDs = TRY(in.textList("accountIds"));
  target.All = TRY(in.boolean("all"));
  target.IncludeServer = TRY(in.boolean("includeServer"));
  // The destination is loaded only to prove that it can be; the run itself receives just the id.
  if (auto dest = snapshot::loadSnapDest(db_, target.DestinationID); !dest) return notFound(dest.error().message());
  database::AccountStore accounts(db_);
  // Checked before anything starts, so one bad id refuses the run instead of leaving it partly
  // done.
  for (const std::string& id : target.AccountIDs) {
    auto status = accounts.Status(id);
    if (!status || !*status) return badInput("Account not found: " + id);
  }
  // At least one of the three choices is needed. They may be combined: includeServer with two
  // account ids passes, and the target carries both.
  if (!target.All && !target.IncludeServer && target.AccountIDs.empty()) {
    return badInput("Choose accounts, all accounts, or the server");
  }
  target.Trigger = "manual";
  // Made here and not taken from the start call, so the runId answered is the one the engine was
  // given.
  target.RunID = database::newUUID();
  snapshot::StartSnapshotRun(db_, target);
  ctx.json(200, nlohmann::ordered_json{{"message", "Backup started"}, {"runId", target.RunID}});
  return {};
}

Result<void> SnapshotHandler::Runs(http::Context& ctx) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  const std::vector<database::SnapshotRunListRow> rows =
      TRY(database::SnapshotScheduleStore(db_).ListRuns(kSnapshotRunsShown));
  for (const database::SnapshotRunListRow& r : rows) {
    nlohmann::ordered_json entry;
    entry["id"] = r.ID;
    entry["scheduleId"] = r.ScheduleID;
    entry["scheduleName"] = r.ScheduleName;
    entry["destinationId"] = r.DestinationID;
    entry["trigger"] = r.Trigger;
    entry["target"] = r.Target;
    // A missing time is answered as null. The explicit ordered_json gives both branches of the
    // conditional a common type, which a plain string and nullptr would not have.
    entry["startedAt"] = r.StartedAt ? nlohmann::ordered_json(snapshotsTimeText(*r.StartedAt)) : nullptr;
    entry["finishedAt"] = r.FinishedAt ? nlohmann::ordered_json(snapshotsTimeText(*r.FinishedAt)) : nullptr;
    entry["status"] = r.Status;
    entry["message"] = r.Message;
    entry["newBytes"] = r.NewBytes;
    out.push_back(std::move(entry));
  }
  ctx.json(200, out);
  return {};
}

// The user name comes from the request body and is not tied to the caller, so this belongs on the
// administrators' routes only.
Result<void> SnapshotHandler::Restore(http::Context& ctx) {
  const snapshot::SnapshotRestoreRequest request = TRY(bindSnapshotRestoreRequest(ctx));
  return startRestore(ctx, snapshot::kRestoreSnapshot, request);
}

// Adds the handler's own database and configuration to the shared function, so callers of this
// method supply only the restore type and request.
Result<void> SnapshotHandler::startRestore(http::Context& ctx, std::string_view restoreType,
                                           const snapshot::SnapshotRestoreRequest& request) {
  return startSnapshotRestore(ctx, db_, cfg_, restoreType, request);
}

// Removes the snapshot from the repository first and its index row second, both under the
// exclusive lock. If the repository refuses, the row stays and the snapshot remains listed.
Result<void> SnapshotHandler::Delete(http::Context& ctx) {
  const http::JsonInput in = TRY(http::bindJson(ctx));
  const std::string dest = TRY(in.text("destinationId", http::Required));
  std::string kind = TRY(in.text("kind"));
  std::string username = TRY(in.text("username"));
  const std::string snapshotId = TRY(in.text("snapshotId", http::Required));
  // Any kind other than "server", an empty one included, is treated as "account". A server
  // snapshot has no user, so a name sent with it is dropped; repository and index are then given
  // the same kind and name.
  if (kind == "server") {
    username.clear();
  } else {
    kind = "account";
  }
  // Must live to the end of the function: its destructor closes the repository and lets the lock
  // go on each return path.
  SnapshotsExclusive held;
  TRY(snapshotsOpenExclusive(db_, dest, held));
  if (auto deleted = held.repo->DeleteSnapshot(kind, username, snapshotId); !deleted) {
    return badInput(deleted.error().message());
  }
  (void)database::SnapshotStore(db_).DeleteIndex(dest, kind, username, snapshotId);
  ctx.message("Snapshot deleted. Space is freed at the next cleanup.");
  return {};
}

// Reclaims the space that Delete leaves behind. The exclusive lock is held until the collection
// has ended, so the request lasts as long as the work does.
Result<void> SnapshotHandler::Cleanup(http::Context& ctx) {
  const http::JsonInput in = TRY(http::bindJson(ctx));
  const std::string dest = TRY(in.text("destinationId", http::Required));
  SnapshotsExclusive held;
  TRY(snapshotsOpenExclusive(db_, dest, held));
  snapshot::GCResult result;
  // GC reports through result, which is read only on success. A failure here is answered as an
  // internal error, whereas failing to lock or open the destination is a remote one.
  if (auto collected = held.repo->GC(kSnapshotCleanupGrace, result); !collected) {
    return internal(collected.error().message());
  }
  ctx.json(200, nlohmann::ordered_json{{"snapshots", result.Snapshots},
                                       {"blobsKept", result.BlobsKept},
                                       {"blobsRemoved", result.BlobsRemoved},
                                       {"bytesFreed", result.BytesFreed},
                                       {"missing", result.Missing}});
  return {};
}

}  // namespace korvel::handlers
