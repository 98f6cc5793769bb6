// Periodic background work. A ticker fires on a fixed grid, so runs do not drift by their own
// length; while a run is going at most one tick waits (it runs as soon as the run ends, with the
// time at which it fired) and the ticks after it are dropped, so a slow run is never followed
// by a burst of catch-up runs.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string_view>

namespace korvel::system {

// Time as the tickers see it. The service uses the real clocks; tests drive one of their own.
class Clock {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  using WallTime = std::chrono::system_clock::time_point;

  Clock() = default;
  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;
  virtual ~Clock() = default;

  // Monotonic time: schedules do not jump when the wall clock is set.
  virtual Instant now() = 0;
  // The wall-clock time that corresponds to now().
  virtual WallTime wallNow() = 0;
  // Waits until `deadline`. False when `stop` was requested first.
  virtual bool sleepUntil(Instant deadline, std::stop_token stop) = 0;
};

// The steady and system clocks of the host.
Clock& realClock();

struct TickerPlan {
  // A run this long after the ticker starts, before the ticks begin; they are then counted from
  // its end. Without it the ticks are counted from the start.
  std::optional<std::chrono::milliseconds> firstRun;
  std::chrono::milliseconds interval{};
};

// One run; gets the tick's wall-clock time (for the first run, the time it began).
using TickWork = std::function<void(Clock::WallTime tick)>;

// Runs `work` on the plan's schedule until `stop` is requested (never, for a default token).
// An exception out of a run is logged as "Warning: <name> ticker run failed: <what>" and the
// ticker goes on; nothing leaves the calling thread.
void runTicker(std::string_view name, const TickerPlan& plan, Clock& clock, const TickWork& work,
               const std::stop_token& stop);

}  // namespace korvel::system
