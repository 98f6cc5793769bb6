// Resource telemetry of the host: the current figures and the samples behind the administrators'
// usage graphs.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/error.h"
#include "database/db.h"

namespace korvel::system {

struct SystemStats {
  double cpuPercent = 0;
  double ramPercent = 0;
  double diskPercent = 0;
  std::int64_t diskTotalMB = 0;
  std::int64_t diskUsedMB = 0;
};

// The host's figures now. CPU use is measured over the time since the previous reading (the
// two-minute sample at the latest), so nothing waits; memory counts what is not available;
// disk is the file system holding the root folder. Development form: sample values.
SystemStats GetSystemStats();

// Stores one sample of the host's CPU, memory and disk use (percent) in system_telemetry and
// drops samples older than 24 hours. The telemetry ticker calls it at start and every two
// minutes and ignores the result.
Result<void> LogTelemetrySample(database::DB& db);
// The same with a given clock and figures (tests).
Result<void> LogTelemetrySample(database::DB& db, std::int64_t now, const SystemStats& stats);

// Where the Linux form reads its figures (tests point them at files of their own).
struct TelemetrySources {
  std::string procStat = "/proc/stat";
  std::string meminfo = "/proc/meminfo";
  std::string diskPath = "/";
};
void setTelemetrySources(TelemetrySources sources);

}  // namespace korvel::system
