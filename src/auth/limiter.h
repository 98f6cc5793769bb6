// The login limiter: failed attempts counted in memory per user name and per client address.
// Five failures for a name, or twenty for an address, within the window lock that key out for
// 15 minutes. Counts are lost when the process ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "auth/clock.h"

namespace korvel::auth {

inline constexpr int kUserFailureLimit = 5;
inline constexpr int kAddressFailureLimit = 20;
inline constexpr Duration kLockout = std::chrono::minutes(15);
inline constexpr Duration kLoginWindow = std::chrono::minutes(15);
// Above this many keys, a failure also sweeps out the entries that no longer matter.
inline constexpr std::size_t kLimiterPruneAbove = 50000;

struct BlockState {
  bool locked = false;
  Duration remaining{};
};

class LoginLimiter {
 public:
  explicit LoginLimiter(Duration window, Clock clock = systemClock());
  LoginLimiter(const LoginLimiter&) = delete;
  LoginLimiter& operator=(const LoginLimiter&) = delete;

  // Whether the name ("u:" key) or else the address ("ip:" key) is locked, and for how long
  // still. The name's lock is reported first when both are locked.
  BlockState Blocked(std::string_view username, std::string_view ip);
  // Counts one failure for the name and one for the address.
  void Fail(std::string_view username, std::string_view ip);
  // Forgets the name's failures; the address keeps its count.
  void Success(std::string_view username);

  // Number of keys held (for tests and diagnostics).
  std::size_t size() const;

 private:
  struct limitEntry {
    int failures = 0;
    TimePoint first{};
    TimePoint lockedUntil{};
  };

  void bump(const std::string& key, int limit, TimePoint now);

  mutable std::mutex mu_;
  std::map<std::string, limitEntry, std::less<>> entries_;
  Duration window_;
  Clock clock_;
};

std::unique_ptr<LoginLimiter> NewLoginLimiter(Duration window, Clock clock = systemClock());

// Whole minutes of the remaining lock, fractions dropped, plus one: what the login answer tells.
long long lockoutMinutes(Duration remaining);

// "Too many failed attempts. Try again in N minutes." with N from lockoutMinutes.
std::string lockoutMessage(Duration remaining);

}  // namespace korvel::auth
