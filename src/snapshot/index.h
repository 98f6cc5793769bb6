// The snapshot index of each destination, kept in the panel database.
#pragma once

#include <string_view>
#include <vector>

#include "common/error.h"
#include "database/db.h"
#include "database/snapshot_index_store.h"

namespace korvel::snapshot {

// The destination's index rows, restricted to kind and username where not empty, newest first.
Result<std::vector<database::SnapshotIndexRow>> IndexRows(database::DB& db, std::string_view destinationId,
                                                          std::string_view kind, std::string_view username);
// Brings the destination's index in line with its repository: adds rows for manifests found
// there, deletes rows whose manifest is gone.
Result<void> RefreshIndex(database::DB& db, std::string_view destinationId);

}  // namespace korvel::snapshot
