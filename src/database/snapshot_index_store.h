// Reads of the snapshot index (snapshot_index), the cache of the manifests held at each
// destination that the snapshot listings answer from; its writers are in snapshot_store.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "database/db.h"
#include "database/snapshot_store.h"

namespace korvel::database {

class SnapshotIndexStore {
 public:
  explicit SnapshotIndexStore(DB& db) : db_(db) {}

  // The destination's rows, restricted to kind and username where these are not empty, newest
  // first (snapshot ids sort by time); a row that cannot be read is left out.
  Result<std::vector<SnapshotIndexRow>> List(std::string_view destinationId, std::string_view kind,
                                             std::string_view username);

 private:
  DB& db_;
};

}  // namespace korvel::database
