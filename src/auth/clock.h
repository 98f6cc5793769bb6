// The time source of sessions, the login limiter and the access checks. Everything that decides
// by the clock takes one, so that tests move time instead of waiting for it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "database/values.h"

namespace korvel::auth {

using TimePoint = database::TimePoint;
using Duration = TimePoint::duration;
using Clock = std::function<TimePoint()>;

// The system clock (database::now).
const Clock& systemClock();

// A clock that stands still until moved. Copies of clock() follow the same time; safe to read
// from several threads.
class ManualClock {
 public:
  explicit ManualClock(TimePoint start);

  TimePoint now() const;
  void set(TimePoint t);
  void advance(Duration d);
  Clock clock() const;

 private:
  struct State {
    mutable std::mutex mu;
    TimePoint now;
  };
  std::shared_ptr<State> state_;
};

}  // namespace korvel::auth
