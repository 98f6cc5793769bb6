// The clients' routes over the snapshots of their own account: whatever a body or a query names,
// only the account bound to the login is listed, browsed, downloaded or restored.
#include <nlohmann/json.hpp>

#include <string>

#include "auth/middleware.h"
#include "database/account_store.h"
#include "database/restore_store.h"
#include "handlers/routes.h"
#include "handlers/snapshot_restore.h"
#include "system/safety.h"

namespace korvel::handlers {

namespace {

constexpr std::string_view kSnapClientNoAccount = "No hosting account associated with user";

struct SnapClientAccount {
  std::string id;
  std::string username;
};

// clientAccount: the account of the login, or 403 when it is gone or its name is not valid.
Result<SnapClientAccount> snapClientAccount(database::DB& db, const http::Context& ctx) {
  const std::string id(ctx.text(http::ctxkey::accountId));
  if (id.empty()) return forbidden(std::string(kSnapClientNoAccount));
  const auto found = database::AccountStore(db).Username(id);
  if (!found || !*found || !system::CheckUsername(**found)) return forbidden(std::string(kSnapClientNoAccount));
  return SnapClientAccount{id, **found};
}

Result<void> snapClientRestore(database::DB& db, const config::Config& cfg, http::Context& ctx) {
  const SnapClientAccount account = TRY(snapClientAccount(db, ctx));
  SnapshotRestoreRequest request = TRY(bindSnapshotRestoreRequest(ctx));
  request.Username = account.username;
  request.Full = false;
  request.DNS = false;
  return startSnapshotRestore(ctx, db, cfg, kRestoreClientSnapshot, request);
}

Result<void> snapClientRestoreStatus(database::DB& db, http::Context& ctx) {
  const SnapClientAccount account = TRY(snapClientAccount(db, ctx));
  const std::string id = ctx.request().query("id").value_or("");
  const auto row = database::RestoreStore(db).Log(id);
  if (!row || !*row || (*row)->RestoreType != kRestoreClientSnapshot || (*row)->Target != account.username) {
    return notFound("Restore not found");
  }
  ctx.json(200, nlohmann::ordered_json{
                    {"status", (*row)->Status}, {"currentStep", (*row)->CurrentStep}, {"logOutput", (*row)->LogOutput}});
  return {};
}

}  // namespace

void registerClientBackupRoutes(RouteGroups& g, Deps& deps) {
  database::DB& db = deps.db;
  const config::Config& cfg = deps.cfg;
  const http::Handler fresh = auth::RequireFreshAuth();
  g.client.post("/my-backups/restore", {fresh},
                [&db, &cfg](http::Context& ctx) { return snapClientRestore(db, cfg, ctx); });
  g.client.get("/my-backups/restore-status", [&db](http::Context& ctx) { return snapClientRestoreStatus(db, ctx); });
}

}  // namespace korvel::handlers
