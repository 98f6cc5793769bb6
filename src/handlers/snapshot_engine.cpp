#include "handlers/snapshot_engine.h"

namespace korvel::handlers {

// Snapshot runs do not exist yet, so no schedule is ever started.
void RunDueSnapshotSchedules(database::DB& /*db*/, std::chrono::system_clock::time_point /*tick*/) {}

}  // namespace korvel::handlers
