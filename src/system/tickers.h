// The four background tasks of the serving process: telemetry samples, the one-minute scheduler
// of backup jobs and snapshot schedules, the accounts' disk usage, and the clean-up of expired
// sessions and phpMyAdmin sign-ons. They share only the panel database.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "database/db.h"
#include "system/ticker.h"

namespace korvel::system {

// What the tickers run. The service's composition root hands in the panel's operations
// (handlers::panelTickerWork); tests put in their own.
struct TickerWork {
  std::function<void(database::DB&)> telemetrySample;
  std::function<void(database::DB&, Clock::WallTime tick)> dueSnapshotSchedules;
  std::function<void(database::DB&, const std::string& jobId)> backupJob;
  std::function<void(database::DB&)> accountUsage;
  std::function<void(database::DB&)> expiredSessions;
  std::function<void(database::DB&)> expiredSignOns;
  // Runs one due backup job in a task of its own.
  std::function<void(std::function<void()> task)> startTask;
};

// telemetry: at once, then every 2 minutes; scheduler: every minute; usage: 3 s after start,
// then every 30 minutes from the end of that run; cleanup: every 10 minutes.
inline const TickerPlan kTelemetryPlan{std::chrono::milliseconds(0), std::chrono::minutes(2)};
inline const TickerPlan kSchedulerPlan{std::nullopt, std::chrono::minutes(1)};
inline const TickerPlan kUsagePlan{std::chrono::seconds(3), std::chrono::minutes(30)};
inline const TickerPlan kCleanupPlan{std::nullopt, std::chrono::minutes(10)};

// One scheduler run for the tick time: reads the backup jobs (a failed query skips the whole
// tick), keeps those whose cron schedule matches the tick's minute in local time, runs the due
// snapshot schedules, then starts each due job in a task of its own. A job that throws is
// logged as "backup job <id> panicked: <what>"; nothing of it reaches the scheduler.
void runScheduler(database::DB& db, Clock::WallTime tick, const TickerWork& work);

// One clean-up run: expired sessions, then expired phpMyAdmin sign-ons.
void runCleanup(database::DB& db, const TickerWork& work);

// The four tickers on threads of their own, in the order telemetry, scheduler, usage, cleanup.
// Destroying the object stops them and waits for runs in progress (tests); the service uses
// StartTickers instead.
class Tickers {
 public:
  Tickers(database::DB& db, Clock& clock, TickerWork work);
  Tickers(const Tickers&) = delete;
  Tickers& operator=(const Tickers&) = delete;
  ~Tickers();

 private:
  std::vector<std::jthread> threads_;
};

// Start-up: starts the four tickers with the panel's operations on the real clock. They run
// until the process ends; nothing stops or waits for them.
void StartTickers(database::DB& db, TickerWork work);

}  // namespace korvel::system
