/*
 * Supplies a shared repository opener that answers every destination id with a not-found error and
 * opens nothing.
 */
#include "handlers/snapshot_restore.h"

namespace korvel::handlers {

const SnapshotRepoOpener& realSnapshotRepoOpener() {
  static const SnapshotRepoOpener opener = [](std::string_view /*destinationId*/) -> Result<OpenedSnapshotRepo> {
    return notFound("snapshot destinations cannot be opened by this build");
  };
  return opener;
}

}  // namespace korvel::handlers
