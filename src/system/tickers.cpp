#include "system/tickers.h"

#include <pthread.h>

#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "common/background.h"
#include "common/log.h"
#include "database/backup_store.h"
#include "system/cronexpr.h"

namespace korvel::system {
namespace {

// Runs one step of a ticker run so that a failure of one step does not cancel the next.
void guarded(std::string_view what, const std::function<void()>& fn) {
  runGuarded(fn, [what](std::string_view crash) { log::printf("Warning: {} failed: {}", what, crash); });
}

// The body of one due job's task: nothing it throws may end the process.
void runBackupJob(database::DB& db, const std::string& id,
                  const std::function<void(database::DB&, const std::string&)>& backupJob) {
  runGuarded([&] { backupJob(db, id); },
             [&id](std::string_view crash) { log::printf("backup job {} panicked: {}", id, crash); });
}

using Task = std::function<void(const std::stop_token&)>;

// So that a listing of the process's threads tells what each is (at most 15 characters).
void nameTickerThread(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

// The four ticker tasks in start order. The work is shared by them and outlives them all.
std::vector<Task> tickerTasks(database::DB& db, Clock& clock, const std::shared_ptr<const TickerWork>& work) {
  return {
      [&db, &clock, work](const std::stop_token& stop) {
        nameTickerThread("tick-telemetry");
        runTicker(
            "telemetry", kTelemetryPlan, clock, [&](Clock::WallTime) { work->telemetrySample(db); }, stop);
      },
      [&db, &clock, work](const std::stop_token& stop) {
        nameTickerThread("tick-scheduler");
        runTicker(
            "scheduler", kSchedulerPlan, clock, [&](Clock::WallTime tick) { runScheduler(db, tick, *work); }, stop);
      },
      [&db, &clock, work](const std::stop_token& stop) {
        nameTickerThread("tick-usage");
        runTicker(
            "usage", kUsagePlan, clock, [&](Clock::WallTime) { work->accountUsage(db); }, stop);
      },
      [&db, &clock, work](const std::stop_token& stop) {
        nameTickerThread("tick-cleanup");
        runTicker(
            "cleanup", kCleanupPlan, clock, [&](Clock::WallTime) { runCleanup(db, *work); }, stop);
      },
  };
}

}  // namespace

void runScheduler(database::DB& db, Clock::WallTime tick, const TickerWork& work) {
  auto jobs = database::BackupStore(db).ListJobSchedules();
  if (!jobs) return;
  std::vector<std::string> due;
  for (database::BackupJobSchedule& job : *jobs) {
    // A row without an id or a schedule cannot be read as a job: skipped.
    if (!job.ID || !job.Schedule) continue;
    if (MatchCron(*job.Schedule, tick)) due.push_back(std::move(*job.ID));
  }
  guarded("snapshot schedules", [&] { work.dueSnapshotSchedules(db, tick); });
  for (const std::string& id : due) {
    guarded("starting backup job " + id,
            [&] { work.startTask([&db, id, job = work.backupJob] { runBackupJob(db, id, job); }); });
  }
}

void runCleanup(database::DB& db, const TickerWork& work) {
  guarded("purging expired sessions", [&] { work.expiredSessions(db); });
  guarded("cleaning up phpMyAdmin sign-ons", [&] { work.expiredSignOns(db); });
}

Tickers::Tickers(database::DB& db, Clock& clock, TickerWork work) {
  auto shared = std::make_shared<const TickerWork>(std::move(work));
  for (Task& task : tickerTasks(db, clock, shared)) threads_.emplace_back(std::move(task));
}

Tickers::~Tickers() {
  for (std::jthread& thread : threads_) thread.request_stop();
}

void StartTickers(database::DB& db, TickerWork panelWork) {
  auto work = std::make_shared<const TickerWork>(std::move(panelWork));
  for (Task& task : tickerTasks(db, realClock(), work)) {
    // Each task names its own thread once it runs.
    guarded("starting a ticker", [&] {
      startBackgroundTask(
          "ticker", [task = std::move(task)] { task(std::stop_token()); },
          [](std::string_view crash) { log::printf("Warning: a ticker stopped: {}", crash); });
    });
  }
}

}  // namespace korvel::system
