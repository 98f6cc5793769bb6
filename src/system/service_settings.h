// The process-wide settings of a host service's operations (folders, programs, the service
// user): start-up leaves the defaults, integration tests point them at a sandbox. Readers take a
// copy, so an operation works with one consistent set even while a test swaps it.
#pragma once

#include <mutex>
#include <utility>

namespace korvel::system {

template <typename Settings>
class ServiceSettings {
 public:
  Settings get() const {
    const std::lock_guard lock(mutex_);
    return settings_;
  }

  void set(Settings settings) {
    const std::lock_guard lock(mutex_);
    settings_ = std::move(settings);
  }

 private:
  mutable std::mutex mutex_;
  Settings settings_{};
};

}  // namespace korvel::system
