#include "system/telemetry.h"

namespace korvel::system {

// The host figures are not measured yet: no sample is stored, so the graphs stay empty.
Result<void> LogTelemetrySample(database::DB& /*db*/) { return {}; }

}  // namespace korvel::system
