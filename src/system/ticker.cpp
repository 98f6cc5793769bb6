#include "system/ticker.h"

#include <condition_variable>
#include <exception>
#include <mutex>

#include "common/background.h"
#include "common/log.h"

namespace korvel::system {
namespace {

class RealClock final : public Clock {
 public:
  Instant now() override { return std::chrono::steady_clock::now(); }
  WallTime wallNow() override { return std::chrono::system_clock::now(); }
  bool sleepUntil(Instant deadline, std::stop_token stop) override {
    std::mutex mu;
    std::condition_variable_any wake;
    std::unique_lock lock(mu);
    wake.wait_until(lock, stop, deadline, [] { return false; });
    return !stop.stop_requested();
  }
};

void tickerRunGuarded(std::string_view name, const TickWork& work, Clock::WallTime tick) {
  runGuarded([&] { work(tick); },
             [name](std::string_view crash) { log::printf("Warning: {} ticker run failed: {}", name, crash); });
}

// The wall-clock time of an instant that has passed.
Clock::WallTime wallAt(Clock& clock, Clock::Instant instant) {
  return clock.wallNow() - std::chrono::duration_cast<Clock::WallTime::duration>(clock.now() - instant);
}

// The first point of the grid through `gridPoint` that lies after `t`.
Clock::Instant nextAfter(Clock::Instant gridPoint, Clock::Instant t, std::chrono::milliseconds interval) {
  if (t < gridPoint) return gridPoint;
  return gridPoint + interval * ((t - gridPoint) / interval + 1);
}

void tickLoop(std::string_view name, const TickerPlan& plan, Clock& clock, const TickWork& work,
              const std::stop_token& stop) {
  if (plan.interval <= std::chrono::milliseconds::zero()) return;
  if (plan.firstRun) {
    if (!clock.sleepUntil(clock.now() + *plan.firstRun, stop)) return;
    tickerRunGuarded(name, work, clock.wallNow());
  }
  Clock::Instant next = clock.now() + plan.interval;
  std::optional<Clock::Instant> waiting;
  while (!stop.stop_requested()) {
    Clock::Instant fired;
    if (waiting) {
      fired = *waiting;
      waiting.reset();
    } else {
      if (!clock.sleepUntil(next, stop)) return;
      // A late wake-up (a suspended host) fires once, now, and the grid goes on after it.
      fired = clock.now();
      next = nextAfter(next, fired, plan.interval);
    }
    tickerRunGuarded(name, work, wallAt(clock, fired));
    const Clock::Instant end = clock.now();
    if (next <= end) {
      waiting = next;
      next = nextAfter(next, end, plan.interval);
    }
  }
}

}  // namespace

Clock& realClock() {
  // Never destroyed: detached ticker threads may still sleep on it while the process exits.
  static auto* clock = new RealClock();
  return *clock;
}

void runTicker(std::string_view name, const TickerPlan& plan, Clock& clock, const TickWork& work,
               const std::stop_token& stop) {
  // Runs catch their own failures; this only meets a failing clock, which must not take the
  // process down with it.
  try {
    tickLoop(name, plan, clock, work, stop);
  } catch (const std::exception& e) {
    log::printf("Warning: {} ticker stopped: {}", name, e.what());
  } catch (...) {
    log::printf("Warning: {} ticker stopped: unknown exception", name);
  }
}

}  // namespace korvel::system
