/*
 * Runs, lists and restores snapshots for the command line, turning each result into text or an
 * error. A run's outcome is read back from the database by its run id, a listing refreshes the
 * index before it formats the rows, and a restore prints its progress reports while remembering a
 * failure. The functions keep nothing between calls.
 */
#include "handlers/snapshot_cli.h"

#include <fmt/format.h>

#include <iterator>
#include <optional>

#include "database/snapshot_index_store.h"
#include "database/snapshot_store.h"
#include "handlers/snapshot_engine.h"
#include "handlers/snapshots.h"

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
  auto [status, message] = database::SnapshotStore(db).SnapshotRunOutcome(run.runId);
  // The stored message wins; the run's own error only fills an empty one. A stored status "failed"
  // without a message and an error "no space" give "failed: no space".
  if (message.empty() && run.error) message = run.error->message();
  return {.text = status + ": " + message, .error = run.error};
}

Result<std::string> ListSnapshotsCLI(database::DB& db, const config::Config& cfg, std::string_view destinationId) {
  SnapshotHandler handler(db, cfg);
  // A refresh that fails ends the listing, so old index rows are never printed as if they were
  // current.
  TRY_VOID(handler.refreshIndex(destinationId));
  constexpr double kMiB = 1048576.0;
  std::string text;
  for (const database::SnapshotIndexRow& row : handler.indexRows(destinationId, "", "")) {
    // The widths pad short values but do not cut long ones. Sizes are divided by 1048576, so
    // 1572864 bytes print as 1.5 MB.
    fmt::format_to(std::back_inserter(text), "{:<20} {:<20} {:<8} {:>7} files {:>9.1f} MB  +{:.1f} MB\n",
                   row.Kind == "server" ? std::string("[server]") : row.Username, row.SnapID, row.Status, row.Files,
                   static_cast<double>(row.Bytes) / kMiB, static_cast<double>(row.NewBytes) / kMiB);
  }
  return text;
}

Result<void> RestoreSnapshotCLI(database::DB& db, const config::Config& cfg, const SnapshotCLIPrint& print,
                                const SnapshotRestoreRequest& request) {
  // The restore returns nothing, so its reports are the only sign of failure. The callback fills
  // this local by reference; if several reports say "failed", the last message is kept, and any
  // other status leaves the result a success.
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
