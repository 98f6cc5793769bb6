// The clients' routes over the snapshots of their own account: whatever a body or a query names,
// only the account bound to the login is listed, browsed, downloaded or restored.
#include <nlohmann/json.hpp>

#include <string>

#include "auth/middleware.h"
#include "database/account_store.h"
#include "database/backup_store.h"
#include "database/restore_store.h"
#include "handlers/routes.h"
#include "handlers/snapshots.h"
#include "snapshot/restore.h"
#include "system/safety.h"

namespace korvel::handlers {

namespace {

// Shared by both refusals below, so the client cannot tell a login without an account from one
// whose account is gone or has an invalid name.
constexpr std::string_view kSnapClientNoAccount = "No hosting account associated with user";

// The name is held as a parsed AccountName, so code that receives this record needs no check of
// its own.
struct SnapClientAccount {
  std::string id;
  system::AccountName username;
};

// clientAccount: the account of the login, or 403 when it is gone or its name is not valid.
Result<SnapClientAccount> snapClientAccount(database::DB& db, const http::Context& ctx) {
  // Taken from the request's context and not from its query or body, which keeps the choice of
  // account out of the client's hands.
  const std::string id(ctx.text(http::ctxkey::accountId));
  if (id.empty()) return forbidden(std::string(kSnapClientNoAccount));
  // A failed query returns its own error; only a missing row goes on to the 403 below.
  const std::optional<std::string> username = TRY(database::AccountStore(db).Username(id));
  auto name = system::AccountName::parse(username.value_or(""));
  if (!name) return forbidden(std::string(kSnapClientNoAccount));
  return SnapClientAccount{id, *std::move(name)};
}

// ClientList: per destination (by name) the index rows of the account, destinations without one
// left out. The index is not refreshed here.
Result<void> snapClientList(database::DB& db, http::Context& ctx) {
  const SnapClientAccount account = TRY(snapClientAccount(db, ctx));
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  const std::vector<database::BackupDestinationRow> destinations = TRY(database::BackupStore(db).ListDestinations());
  for (const database::BackupDestinationRow& d : destinations) {
    // One lookup per destination, and a failure in any of them ends the whole listing instead of
    // sending a partial one.
    const auto rows = TRY(snapshot::IndexRows(db, d.ID, "account", account.username.str()));
    if (rows.empty()) continue;
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const database::SnapshotIndexRow& row : rows) list.push_back(snapRowJson(row));
    // Only the destination's id and name are passed on; the rest of its row stays out of the
    // client's answer.
    out.push_back({{"destinationId", d.ID}, {"destinationName", d.Name}, {"snapshots", std::move(list)}});
  }
  ctx.json(200, out);
  return {};
}

Result<void> snapClientRestore(database::DB& db, const config::Config& cfg, http::Context& ctx) {
  const SnapClientAccount account = TRY(snapClientAccount(db, ctx));
  snapshot::SnapshotRestoreRequest request = TRY(bindSnapshotRestoreRequest(ctx));
  // These four assignments must follow the binding, since they overwrite whatever the body asked
  // for. A body naming another user, a full restore and the path "docs" thus becomes a partial
  // restore of "docs" in the client's own account. With the full and DNS choices off, a body that
  // selects nothing else is refused by startSnapshotRestore.
  request.Username = account.username.str();
  request.AccountID = account.id;
  request.Full = false;
  request.DNS = false;
  return startSnapshotRestore(ctx, db, cfg, snapshot::kRestoreClientSnapshot, request);
}

Result<void> snapClientRestoreStatus(database::DB& db, http::Context& ctx) {
  const SnapClientAccount account = TRY(snapClientAccount(db, ctx));
  const std::string id = ctx.request().query("id").value_or("");
  const std::optional<database::RestorationLogRow> row = TRY(database::RestoreStore(db).Log(id));
  // The log is looked up by id alone, so the type and target comparisons are what tie the entry to
  // this client. The target is the username that startSnapshotRestore recorded. An unknown id and
  // another account's restore get the same 404, which does not reveal that the latter exists.
  if (!row.has_value() || row->RestoreType != snapshot::kRestoreClientSnapshot ||
      row->Target != account.username.str()) {
    return notFound("Restore not found");
  }
  ctx.json(200, nlohmann::ordered_json{
                    {"status", row->Status}, {"currentStep", row->CurrentStep}, {"logOutput", row->LogOutput}});
  return {};
}

}  // namespace

void registerClientBackupRoutes(RouteGroups& g, Deps& deps) {
  // The handlers capture these objects by reference and not deps itself, so all of them, including
  // the record in deps.snapshots, must exist now and outlive the router.
  database::DB& db = deps.db;
  const config::Config& cfg = deps.cfg;
  const http::Handler fresh = auth::RequireFreshAuth();
  SnapshotHandler& snapshots = *deps.snapshots;
  g.client.get("/my-backups", [&db](http::Context& ctx) { return snapClientList(db, ctx); });
  g.client.get("/my-backups/browse", [&db, &snapshots](http::Context& ctx) -> Result<void> {
    // The account is resolved first because browse() serves whichever username it is given. A
    // username in the query is never read on this route.
    const SnapClientAccount account = TRY(snapClientAccount(db, ctx));
    return snapshots.browse(ctx, account.username.str());
  });
  g.client.get("/my-backups/download", [&db, &snapshots](http::Context& ctx) -> Result<void> {
    // Same order as for browsing: the login decides the account, and the query only picks the
    // destination, snapshot and path.
    const SnapClientAccount account = TRY(snapClientAccount(db, ctx));
    return snapshots.download(ctx, account.username.str());
  });
  // The one route here that starts a change to the account, and the only one that asks for fresh
  // authentication.
  g.client.post("/my-backups/restore", {fresh},
                [&db, &cfg](http::Context& ctx) { return snapClientRestore(db, cfg, ctx); });
  // Takes the id that the restore route answered with; the restore runs in its own task, so its
  // progress has to be asked for here.
  g.client.get("/my-backups/restore-status", [&db](http::Context& ctx) { return snapClientRestoreStatus(db, ctx); });
}

}  // namespace korvel::handlers
