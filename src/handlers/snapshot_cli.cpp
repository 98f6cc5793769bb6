#include "handlers/snapshot_cli.h"

#include <fmt/format.h>

#include <optional>

#include "database/backup_store.h"
#include "handlers/snapshot_engine.h"

namespace korvel::handlers {

SnapshotCLIRun RunSnapshotsCLI(database::DB& db, std::string_view destinationId,
                               const std::vector<std::string>& accountIds, bool all, bool includeServer) {
  const SnapRunResult run = runSnapshots(db, {.ScheduleID = {},
                                              .DestinationID = std::string(destinationId),
                                              .AccountIDs = accountIds,
                                              .All = all,
                                              .IncludeServer = includeServer,
                                              .Policy = {},
                                              .Trigger = "cli",
                                              .RunID = {}});
  auto [status, message] = database::BackupStore(db).SnapshotRunOutcome(run.runId);
  if (message.empty() && run.error) message = run.error->message();
  return {.text = status + ": " + message, .error = run.error};
}

Result<void> RestoreSnapshotCLI(database::DB& db, const config::Config& cfg, const SnapshotCLIPrint& print,
                                const SnapshotRestoreRequest& request) {
  std::optional<std::string> failed;
  SnapshotRestorer restorer(db, cfg);
  restorer.restoreAccountSnapshot(
      [&](std::string_view status, std::string_view step, std::string_view message) {
        print(fmt::format("[{}] {}: {}", status, step, message));
        if (status == "failed") failed = std::string(message);
      },
      request);
  if (failed) return std::unexpected(Error(ErrorKind::Internal, *failed));
  return {};
}

}  // namespace korvel::handlers
