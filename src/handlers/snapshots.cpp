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
#include "database/account_store.h"
#include "database/snapshot_schedule_store.h"
#include "database/snapshot_store.h"
#include "database/uuid.h"
#include "handlers/routes.h"
#include "handlers/snapshot_engine.h"
#include "handlers/snapshot_restore.h"
#include "http/json.h"
#include "system/backup_stream.h"
#include "system/safety.h"
#include "system/ssh_key.h"

namespace korvel::handlers {
namespace {

constexpr std::int64_t kSnapshotRunsShown = 100;
constexpr std::chrono::hours kSnapshotCleanupGrace{24};

std::string snapshotsTimeText(database::TimePoint t) {
  return system::snapshotRfc3339(std::chrono::time_point_cast<system::SnapshotClock::duration>(t));
}

std::string snapshotsIndexKey(std::string_view kind, std::string_view username, std::string_view id) {
  std::string key(kind);
  key += '|';
  key += username;
  key += '|';
  key += id;
  return key;
}

// Holds the destination's lock exclusively and its repository open for one request.
struct SnapshotsExclusive {
  std::optional<DestHold> hold;
  std::unique_ptr<system::Repo> repo;
  SnapshotsExclusive() = default;
  SnapshotsExclusive(const SnapshotsExclusive&) = delete;
  SnapshotsExclusive& operator=(const SnapshotsExclusive&) = delete;
  ~SnapshotsExclusive() {
    if (repo) closeRepo(*repo);
  }
};

// Opening failures, the lock file's included, are failures of the destination (502).
Result<void> snapshotsOpenExclusive(database::DB& db, const std::string& destinationId, SnapshotsExclusive& held) {
  auto hold = DestHold::exclusive(destinationId);
  if (!hold) return std::unexpected(Error(ErrorKind::Remote, hold.error().message()));
  held.hold.emplace(std::move(*hold));
  SnapDest dest;
  auto opened = openRepo(db, destinationId, dest);
  if (!opened) return std::unexpected(Error(ErrorKind::Remote, opened.error().message()));
  held.repo = std::move(*opened);
  return {};
}

}  // namespace

void startSnapshotRunTask(database::DB& db, SnapRunTarget target) {
  std::thread([&db, target = std::move(target)] {
    // The run records its own outcome in snapshot_runs; nothing is left to report here.
    try {
      (void)runSnapshots(db, target);
    } catch (...) {  // NOLINT(bugprone-empty-catch)
    }
  }).detach();
}

std::unique_ptr<SnapshotHandler> NewSnapshotHandler(database::DB& db, const config::Config& cfg) {
  return std::make_unique<SnapshotHandler>(db, cfg);
}

void registerSnapshotRoutes(RouteGroups& g, Deps& deps) {
  SnapshotHandler& s = *deps.snapshots;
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

std::vector<database::SnapshotIndexRow> SnapshotHandler::indexRows(std::string_view destinationId,
                                                                   std::string_view kind, std::string_view username) {
  auto rows = database::SnapshotIndexStore(db_).List(destinationId, kind, username);
  if (!rows) return {};
  return std::move(*rows);
}

Result<void> SnapshotHandler::refreshIndex(std::string_view destinationId) {
  const std::string dest(destinationId);
  const DestHold hold = TRY(DestHold::shared(dest));
  SnapDest record;
  const std::unique_ptr<system::Repo> opened = TRY(openRepo(db_, dest, record));
  system::Repo& repo = *opened;
  struct SnapshotsCloseRepo {
    system::Repo& repo;
    explicit SnapshotsCloseRepo(system::Repo& opened) : repo(opened) {}
    SnapshotsCloseRepo(const SnapshotsCloseRepo&) = delete;
    SnapshotsCloseRepo(SnapshotsCloseRepo&&) = delete;
    SnapshotsCloseRepo& operator=(SnapshotsCloseRepo&&) = delete;
    SnapshotsCloseRepo& operator=(const SnapshotsCloseRepo&) = delete;
    ~SnapshotsCloseRepo() { closeRepo(repo); }
  } closeStore(repo);

  std::unordered_set<std::string> known;
  const std::vector<database::SnapshotIndexRow> rows = indexRows(dest, "", "");
  for (const database::SnapshotIndexRow& row : rows)
    known.insert(snapshotsIndexKey(row.Kind, row.Username, row.SnapID));
  std::unordered_set<std::string> present;
  auto visit = [&](std::string_view kind, std::string_view username) {
    auto ids = repo.ListSnapshots(kind, username);
    if (!ids) return;
    for (const std::string& id : *ids) {
      std::string key = snapshotsIndexKey(kind, username, id);
      if (!known.contains(key)) {
        if (auto manifest = repo.LoadManifest(kind, username, id)) indexSnapshot(db_, dest, *manifest);
      }
      present.insert(std::move(key));
    }
  };
  visit("server", "");
  auto accounts = repo.ListAccounts();
  if (!accounts) return std::unexpected(accounts.error());
  for (const std::string& username : *accounts) visit("account", username);

  database::SnapshotStore store(db_);
  for (const database::SnapshotIndexRow& row : rows) {
    if (!present.contains(snapshotsIndexKey(row.Kind, row.Username, row.SnapID))) {
      (void)store.DeleteIndex(dest, row.Kind, row.Username, row.SnapID);
    }
  }
  return {};
}

Result<void> SnapshotHandler::List(http::Context& ctx) {
  const std::string dest = ctx.request().query("destinationId").value_or("");
  if (dest.empty()) return badInput("destinationId is required");
  if (ctx.request().query("refresh") == "1") {
    if (auto refreshed = refreshIndex(dest); !refreshed) {
      return std::unexpected(Error(ErrorKind::Remote, refreshed.error().message()));
    }
  }
  const std::string username = ctx.request().query("username").value_or("");
  nlohmann::ordered_json server = nlohmann::ordered_json::array();
  // Rows come newest first, so each account's list keeps that order; accounts by name.
  std::map<std::string, nlohmann::ordered_json> byAccount;
  for (const database::SnapshotIndexRow& row : indexRows(dest, "", username)) {
    if (row.Kind == "server") {
      server.push_back(snapRowJson(row));
      continue;
    }
    auto [entry, added] = byAccount.try_emplace(row.Username, nlohmann::ordered_json::array());
    entry->second.push_back(snapRowJson(row));
  }
  nlohmann::ordered_json accounts = nlohmann::ordered_json::array();
  database::AccountStore accountStore(db_);
  for (auto& [name, snapshots] : byAccount) {
    auto found = accountStore.FindIDByUsername(name);
    nlohmann::ordered_json entry;
    entry["username"] = name;
    entry["accountId"] = found ? found->value_or(std::string()) : std::string();
    entry["snapshots"] = std::move(snapshots);
    accounts.push_back(std::move(entry));
  }
  nlohmann::ordered_json out;
  out["serverId"] = serverID(db_);
  out["accounts"] = std::move(accounts);
  out["server"] = std::move(server);
  ctx.json(200, out);
  return {};
}

Result<void> SnapshotHandler::SSHPublicKey(http::Context& ctx) {
  auto key = system::BackupSSHPublicKey();
  if (!key) return internal("Could not create the backup SSH key");
  ctx.json(200, nlohmann::ordered_json{{"publicKey", *key}, {"serverId", serverID(db_)}});
  return {};
}

Result<void> SnapshotHandler::RecoveryKey(http::Context& ctx) {
  auto key = system::BackupKey();
  if (!key) return internal("Backup key unavailable");
  ctx.json(200, nlohmann::ordered_json{{"recoveryKey", system::FormatRecoveryKey(*key)}, {"serverId", serverID(db_)}});
  return {};
}

Result<void> SnapshotHandler::Run(http::Context& ctx) {
  const http::JsonInput in = TRY(http::bindJson(ctx));
  SnapRunTarget target;
  target.DestinationID = TRY(in.text("destinationId", http::Required));
  target.AccountIDs = TRY(in.textList("accountIds"));
  target.All = TRY(in.boolean("all"));
  target.IncludeServer = TRY(in.boolean("includeServer"));
  if (auto dest = loadSnapDest(db_, target.DestinationID); !dest) return notFound(dest.error().message());
  database::AccountStore accounts(db_);
  for (const std::string& id : target.AccountIDs) {
    auto status = accounts.Status(id);
    if (!status || !*status) return badInput("Account not found: " + id);
  }
  if (!target.All && !target.IncludeServer && target.AccountIDs.empty()) {
    return badInput("Choose accounts, all accounts, or the server");
  }
  target.Trigger = "manual";
  target.RunID = database::newUUID();
  startSnapshotRunTask(db_, target);
  ctx.json(200, nlohmann::ordered_json{{"message", "Backup started"}, {"runId", target.RunID}});
  return {};
}

Result<void> SnapshotHandler::Runs(http::Context& ctx) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  if (auto rows = database::SnapshotScheduleStore(db_).ListRuns(kSnapshotRunsShown)) {
    for (const database::SnapshotRunListRow& r : *rows) {
      nlohmann::ordered_json entry;
      entry["id"] = r.ID;
      entry["scheduleId"] = r.ScheduleID;
      entry["scheduleName"] = r.ScheduleName;
      entry["destinationId"] = r.DestinationID;
      entry["trigger"] = r.Trigger;
      entry["target"] = r.Target;
      entry["startedAt"] = r.StartedAt ? nlohmann::ordered_json(snapshotsTimeText(*r.StartedAt)) : nullptr;
      entry["finishedAt"] = r.FinishedAt ? nlohmann::ordered_json(snapshotsTimeText(*r.FinishedAt)) : nullptr;
      entry["status"] = r.Status;
      entry["message"] = r.Message;
      entry["newBytes"] = r.NewBytes;
      out.push_back(std::move(entry));
    }
  }
  ctx.json(200, out);
  return {};
}

Result<void> SnapshotHandler::Restore(http::Context& ctx) {
  const SnapshotRestoreRequest request = TRY(bindSnapshotRestoreRequest(ctx));
  return startRestore(ctx, kRestoreSnapshot, request);
}

Result<void> SnapshotHandler::startRestore(http::Context& ctx, std::string_view restoreType,
                                           const SnapshotRestoreRequest& request) {
  return startSnapshotRestore(ctx, db_, cfg_, restoreType, request);
}

Result<void> SnapshotHandler::Delete(http::Context& ctx) {
  const http::JsonInput in = TRY(http::bindJson(ctx));
  const std::string dest = TRY(in.text("destinationId", http::Required));
  std::string kind = TRY(in.text("kind"));
  std::string username = TRY(in.text("username"));
  const std::string snapshotId = TRY(in.text("snapshotId", http::Required));
  if (kind == "server") {
    username.clear();
  } else {
    kind = "account";
  }
  SnapshotsExclusive held;
  TRY(snapshotsOpenExclusive(db_, dest, held));
  if (auto deleted = held.repo->DeleteSnapshot(kind, username, snapshotId); !deleted) {
    return badInput(deleted.error().message());
  }
  (void)database::SnapshotStore(db_).DeleteIndex(dest, kind, username, snapshotId);
  ctx.message("Snapshot deleted. Space is freed at the next cleanup.");
  return {};
}

Result<void> SnapshotHandler::Cleanup(http::Context& ctx) {
  const http::JsonInput in = TRY(http::bindJson(ctx));
  const std::string dest = TRY(in.text("destinationId", http::Required));
  SnapshotsExclusive held;
  TRY(snapshotsOpenExclusive(db_, dest, held));
  system::GCResult result;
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
