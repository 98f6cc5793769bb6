/*
 * Stores resource-use samples, hands back those from a given moment on and drops old ones. The two
 * cutoffs complement each other: with 1000, DeleteBefore removes a sample stamped 999, while Since
 * still returns one stamped 1000, so pruning does not take rows that a read with the same cutoff
 * would return.
 */
#include "database/telemetry_store.h"

namespace korvel::database {

Result<void> TelemetryStore::Insert(const TelemetrySample& sample) {
  TRY(db_.exec("INSERT INTO system_telemetry (timestamp, cpu_percent, ram_percent, disk_percent) VALUES (?, ?, ?, ?)",
               sample.Timestamp, sample.CPUPercent, sample.RAMPercent, sample.DiskPercent));
  return {};
}

Result<void> TelemetryStore::DeleteBefore(std::int64_t cutoff) {
  TRY(db_.exec("DELETE FROM system_telemetry WHERE timestamp < ?", cutoff));
  return {};
}

Result<std::vector<TelemetrySample>> TelemetryStore::Since(std::int64_t cutoff) {
  // Without the ORDER BY, SQLite would be free to return the samples in another order.
  const std::vector<Row> rows =
      TRY(db_.query("SELECT timestamp, cpu_percent, ram_percent, disk_percent FROM system_telemetry "
                    "WHERE timestamp >= ? ORDER BY timestamp ASC",
                    cutoff));
  std::vector<TelemetrySample> out;
  out.reserve(rows.size());
  for (const Row& r : rows) {
    out.push_back(TelemetrySample{.Timestamp = r.int64("timestamp"),
                                  .CPUPercent = r.real("cpu_percent"),
                                  .RAMPercent = r.real("ram_percent"),
                                  .DiskPercent = r.real("disk_percent")});
  }
  return out;
}

}  // namespace korvel::database
