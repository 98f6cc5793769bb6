// The snapshot engine: runs of account and server snapshots, due schedules and retention.
#pragma once

#include <chrono>

#include "database/db.h"

namespace korvel::handlers {

// Starts, each in a task of its own, the run of every enabled snapshot schedule whose cron
// expression matches the tick time, and returns without waiting for them. The one-minute
// scheduler calls it on every tick.
void RunDueSnapshotSchedules(database::DB& db, std::chrono::system_clock::time_point tick);

}  // namespace korvel::handlers
