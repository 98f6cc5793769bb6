#include "database/snapshot_index_store.h"

#include <exception>

namespace korvel::database {

Result<std::vector<SnapshotIndexRow>> SnapshotIndexStore::List(std::string_view destinationId, std::string_view kind,
                                                               std::string_view username) {
  // An empty restriction matches every row, so one statement serves every combination.
  const std::vector<Row> rows =
      TRY(db_.query("SELECT destination_id, kind, username, snap_id, created_at, status, files, bytes, new_bytes, "
                    "databases, problems FROM snapshot_index WHERE destination_id = ? AND (? = '' OR kind = ?) "
                    "AND (? = '' OR username = ?) ORDER BY snap_id DESC",
                    destinationId, kind, kind, username, username));
  std::vector<SnapshotIndexRow> out;
  out.reserve(rows.size());
  for (const Row& row : rows) {
    try {
      const std::optional<TimePoint> created = row.time("created_at");
      if (!created) continue;
      out.push_back({.DestinationID = row.text("destination_id"),
                     .Kind = row.text("kind"),
                     .Username = row.text("username"),
                     .SnapID = row.text("snap_id"),
                     .CreatedAt = *created,
                     .Status = row.text("status"),
                     .Files = row.int64("files"),
                     .Bytes = row.int64("bytes"),
                     .NewBytes = row.int64("new_bytes"),
                     .Databases = row.int64("databases"),
                     .Problems = row.text("problems")});
    } catch (const std::exception&) {
      continue;
    }
  }
  return out;
}

}  // namespace korvel::database
