/*
 * Supplies the default opener for restores, tying each opened repository to the destination lock
 * that covers its use.
 */
#include <memory>

#include "snapshot/engine.h"
#include "snapshot/restore.h"

namespace korvel::snapshot {

SnapshotRepoOpener realSnapshotRepoOpener(database::DB& db) {
  return [&db](std::string_view destinationId) -> Result<OpenedSnapshotRepo> {
    auto hold = std::make_shared<DestHold>(TRY(DestHold::shared(destinationId)));
    SnapDest dest;
    std::unique_ptr<snapshot::Repo> repo = TRY(openRepo(db, destinationId, dest));
    // release keeps only this plain pointer, so it must run while the returned repo is still
    // alive.
    snapshot::Repo* raw = repo.get();
    return OpenedSnapshotRepo{.repo = std::move(repo), .release = [raw, hold] {
                                closeRepo(*raw);
                                hold->release();
                              }};
  };
}

}  // namespace korvel::snapshot
