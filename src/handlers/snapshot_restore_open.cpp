#include <memory>

#include "handlers/snapshot_engine.h"
#include "handlers/snapshot_restore.h"

namespace korvel::handlers {

SnapshotRepoOpener realSnapshotRepoOpener(database::DB& db) {
  return [&db](std::string_view destinationId) -> Result<OpenedSnapshotRepo> {
    auto hold = std::make_shared<DestHold>(TRY(DestHold::shared(destinationId)));
    SnapDest dest;
    std::unique_ptr<system::Repo> repo = TRY(openRepo(db, destinationId, dest));
    system::Repo* raw = repo.get();
    return OpenedSnapshotRepo{.repo = std::move(repo), .release = [raw, hold] {
                                closeRepo(*raw);
                                hold->release();
                              }};
  };
}

}  // namespace korvel::handlers
