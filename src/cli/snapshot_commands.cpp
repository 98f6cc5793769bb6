/*
 * Runs, lists and restores snapshots for the command line and turns each outcome into text or an
 * error for the caller. A run has its status looked up in the database by run id, a listing reads
 * index rows after a refresh, and a restore learns of failure only through the reports its
 * callback receives.
 */
#include "cli/snapshot_commands.h"

#include <fmt/format.h>

#include <iterator>
#include <optional>

#include "database/snapshot_index_store.h"
#include "database/snapshot_store.h"
#include "snapshot/engine.h"
#include "snapshot/index.h"

namespace korvel::cli {

SnapshotCLIRun RunSnapshotsCLI(database::DB& db, std::string_view destinationId,
                               const std::vector<std::string>& accountIds, bool all, bool includeServer) {
  const snapshot::SnapRunResult run = snapshot::runSnapshots(db, {.ScheduleID = {},
                                                                  .DestinationID = std::string(destinationId),
                                                                  .AccountIDs = accountIds,
                                                                  .All = all,
                                                                  .IncludeServer = includeServer,
                                                                  .Policy = {},
                                                                  .Trigger = "cli",
                                                                  .RunID = {}});
  auto [status, message] = database::SnapshotStore(db).SnapshotRunOutcome(run.runId);
  // The recorded message comes first; the error of the run fills in only when that is empty, so
  // the text still gives a reason.
  if (message.empty() && run.error) message = run.error->message();
  return {.text = status + ": " + message, .error = run.error};
}

Result<std::string> ListSnapshotsCLI(database::DB& db, std::string_view destinationId) {
  // A failed refresh ends the listing with its error, so rows of an index that could not be
  // updated are not shown.
  TRY_VOID(snapshot::RefreshIndex(db, destinationId));
  // Sizes are divided by 1048576 although the column says MB: 1572864 bytes print as 1.5.
  constexpr double kMiB = 1048576.0;
  std::string text;
  const std::vector<database::SnapshotIndexRow> rows = TRY(snapshot::IndexRows(db, destinationId, "", ""));
  for (const database::SnapshotIndexRow& row : rows) {
    fmt::format_to(std::back_inserter(text), "{:<20} {:<20} {:<8} {:>7} files {:>9.1f} MB  +{:.1f} MB\n",
                   row.Kind == "server" ? std::string("[server]") : row.Username, row.SnapID, row.Status, row.Files,
                   static_cast<double>(row.Bytes) / kMiB, static_cast<double>(row.NewBytes) / kMiB);
  }
  return text;
}

Result<void> RestoreSnapshotCLI(database::DB& db, const config::Config& cfg, const SnapshotCLIPrint& print,
                                const snapshot::SnapshotRestoreRequest& request) {
  // Set from inside the callback and read after the restore returns. A later "failed" report
  // replaces the message, but a later report with another status does not clear it.
  std::optional<std::string> failed;
  snapshot::SnapshotRestorer restorer(db, cfg);
  restorer.restoreAccountSnapshot(
      [&](std::string_view status, std::string_view step, std::string_view message) {
        print(fmt::format("[{}] {}: {}", status, step, message));
        if (status == "failed") failed = std::string(message);
      },
      request);
  if (failed) return std::unexpected(Error(ErrorKind::Internal, *failed));
  return {};
}

}  // namespace korvel::cli
