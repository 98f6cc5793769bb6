// The snapshot operations of the command line: each runs in the calling process and returns when
// it is over, printing what it did rather than logging it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "config/config.h"
#include "database/db.h"
#include "snapshot/restore.h"

namespace korvel::cli {

using SnapshotCLIPrint = std::function<void(std::string_view)>;

// One snapshot run of the destination in this process ("cli" trigger, no schedule, no
// retention); the text is "status: message" and the error that of the run.
struct SnapshotCLIRun {
  std::string text;
  std::optional<Error> error;
};
SnapshotCLIRun RunSnapshotsCLI(database::DB& db, std::string_view destinationId,
                               const std::vector<std::string>& accountIds, bool all, bool includeServer);

// The destination's snapshots, both kinds, newest first, one line each ("[server]" in place of
// the user name of a server snapshot), after the index was brought in line with the repository.
Result<std::string> ListSnapshotsCLI(database::DB& db, std::string_view destinationId);

// Restores from an account snapshot, printing each report as "[status] step: message"; the
// message of the last failed step is the error.
Result<void> RestoreSnapshotCLI(database::DB& db, const config::Config& cfg, const SnapshotCLIPrint& print,
                                const snapshot::SnapshotRestoreRequest& request);

}  // namespace korvel::cli
