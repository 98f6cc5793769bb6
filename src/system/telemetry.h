// Resource telemetry of the host: the samples behind the administrators' usage graphs.
#pragma once

#include "common/error.h"
#include "database/db.h"

namespace korvel::system {

// Stores one sample of the host's CPU, memory and disk use (percent) in system_telemetry and
// drops samples older than 24 hours. The telemetry ticker calls it at start and every two
// minutes and ignores the result.
Result<void> LogTelemetrySample(database::DB& db);

}  // namespace korvel::system
