// Transfers of hosting accounts from other servers (cPanel/WHM, another Korvel server, Centmin
// Mod): the source's SSH key shown and confirmed, its accounts listed, then a job in memory that
// copies the chosen accounts onto this server in a background task while the interface polls it.
// The panel stores nothing of a source; the interface sends the connection details, with the
// confirmed key, in every request.
#pragma once

#include <memory>

#include "backup/transfer.h"
#include "common/error.h"
#include "config/config.h"
#include "database/db.h"
#include "http/context.h"

namespace korvel::handlers {

class TransferHandler {
 public:
  TransferHandler(database::DB& db, const config::Config& cfg);

  // POST /admin/transfer/connect: the source's key fingerprint (and, for WHM, a working API).
  Result<void> Connect(http::Context& ctx);
  // POST /admin/transfer/accounts: the source's accounts, or Centmin Mod's domains and databases.
  Result<void> ListRemoteAccounts(http::Context& ctx);
  // POST /admin/transfer/start: a new job; {"message", "jobId"}.
  Result<void> StartTransfer(http::Context& ctx);
  // GET /admin/transfer/status[?jobId=]: one job, or every job.
  Result<void> GetStatus(http::Context& ctx);

 private:
  backup::Transfers transfers_;
};

// A transfer into an existing account adds its domain as the domain routes do.
backup::AddSiteDomain transferDomainAdder(database::DB& db, const config::Config& cfg);

std::unique_ptr<TransferHandler> NewTransferHandler(database::DB& db, const config::Config& cfg);

struct RouteGroups;
struct Deps;
void registerTransferRoutes(RouteGroups& groups, Deps& deps);

}  // namespace korvel::handlers
