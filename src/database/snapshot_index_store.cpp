/*
 * Answers snapshot listings from the index table with one query, then converts the rows in the
 * order the database returned them. The conversion is all or nothing: a creation time that is
 * absent or fails to convert ends the call with an error, not with a partial list.
 */
#include "database/snapshot_index_store.h"

#include <fmt/format.h>

namespace korvel::database {

// kind and username are each bound twice, once for the emptiness test and once for the match. With
// kind "account" and an empty username, the result is the destination's account rows for all
// users.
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
    const std::string id = row.text("snap_id");
    const std::optional<TimePoint> created = TRY(storedTime(row, "created_at", "snapshot_index", id));
    // CreatedAt is not optional in SnapshotIndexRow, so a missing time could not be told from a
    // real one.
    if (!created) return internal(fmt::format("snapshot_index row {}: created_at is missing", id));
    out.push_back({.DestinationID = row.text("destination_id"),
                   .Kind = row.text("kind"),
                   .Username = row.text("username"),
                   .SnapID = id,
                   .CreatedAt = *created,
                   .Status = row.text("status"),
                   .Files = row.int64("files"),
                   .Bytes = row.int64("bytes"),
                   .NewBytes = row.int64("new_bytes"),
                   .Databases = row.int64("databases"),
                   .Problems = row.text("problems")});
  }
  return out;
}

}  // namespace korvel::database
