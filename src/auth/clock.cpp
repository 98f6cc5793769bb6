/*
 * Supplies time through one callable type, either from the system or from a hand-moved value
 * guarded by a mutex.
 */
#include "auth/clock.h"

namespace korvel::auth {

const Clock& systemClock() {
  static const Clock clock = [] { return database::now(); };
  return clock;
}

ManualClock::ManualClock(TimePoint start) : state_(std::make_shared<State>()) { state_->now = start; }

TimePoint ManualClock::now() const {
  const std::lock_guard lock(state_->mu);
  return state_->now;
}

void ManualClock::set(TimePoint t) {
  const std::lock_guard lock(state_->mu);
  state_->now = t;
}

void ManualClock::advance(Duration d) {
  const std::lock_guard lock(state_->mu);
  state_->now += d;
}

Clock ManualClock::clock() const {
  // Sharing the state keeps this clock usable after the ManualClock is gone.
  return [state = state_] {
    const std::lock_guard lock(state->mu);
    return state->now;
  };
}

}  // namespace korvel::auth
