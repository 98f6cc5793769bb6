// The system_telemetry table: one row of the host's CPU, memory and disk use every two minutes.
#pragma once

#include <cstdint>
#include <vector>

#include "common/error.h"
#include "database/db.h"

namespace korvel::database {

struct TelemetrySample {
  std::int64_t Timestamp = 0;  // Unix seconds
  double CPUPercent = 0;
  double RAMPercent = 0;
  double DiskPercent = 0;
};

class TelemetryStore {
 public:
  explicit TelemetryStore(DB& db) : db_(db) {}

  Result<void> Insert(const TelemetrySample& sample);
  // Drops the samples taken before `cutoff`.
  Result<void> DeleteBefore(std::int64_t cutoff);
  // The samples taken at or after `cutoff`, oldest first.
  Result<std::vector<TelemetrySample>> Since(std::int64_t cutoff);

 private:
  DB& db_;
};

}  // namespace korvel::database
