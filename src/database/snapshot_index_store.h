// The snapshot index (snapshot_index): a cache of the manifests held at each destination, read
// by the snapshot listings and brought in line with a destination on request.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "database/db.h"

namespace korvel::database {

// One snapshot_index row. Problems is line-feed separated.
struct SnapshotIndexRow {
  std::string DestinationID;
  std::string Kind;
  std::string Username;
  std::string SnapID;
  TimePoint CreatedAt{};
  std::string Status;
  std::int64_t Files = 0;
  std::int64_t Bytes = 0;
  std::int64_t NewBytes = 0;
  std::int64_t Databases = 0;
  std::string Problems;
};

class SnapshotIndexStore {
 public:
  explicit SnapshotIndexStore(DB& db) : db_(db) {}

  // The destination's rows, restricted to kind and username where these are not empty, newest
  // first (snapshot ids sort by time); a row that cannot be read is left out.
  Result<std::vector<SnapshotIndexRow>> List(std::string_view destinationId, std::string_view kind,
                                             std::string_view username);
  Result<void> DeleteRow(std::string_view destinationId, std::string_view kind, std::string_view username,
                         std::string_view snapId);

 private:
  DB& db_;
};

}  // namespace korvel::database
