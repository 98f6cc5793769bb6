// The login limiter: failed attempts counted in memory per user name and per client address.
// Five failures for a name, or twenty for an address, within the window lock that key out for
// 15 minutes. Counts are lost when the process ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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

  // One password (or code) check, reserved before it runs and settled after. Attempts in flight
  // count against the limits like failures, so parallel guesses cannot all pass the lock check
  // before the first of them has been counted. An attempt dropped unsettled counts nothing.
  class Attempt {
   public:
    Attempt(Attempt&& other) noexcept;
    Attempt& operator=(Attempt&&) = delete;
    Attempt(const Attempt&) = delete;
    Attempt& operator=(const Attempt&) = delete;
    ~Attempt();

    // Counts one failure for the name and one for the address (Fail).
    void Fail();
    // Forgets the name's failures (Success).
    void Success();

   private:
    friend class LoginLimiter;
    enum class Outcome { Released, Failed, Succeeded };
    Attempt(LoginLimiter* limiter, std::string username, std::string ip)
        : limiter_(limiter), username_(std::move(username)), ip_(std::move(ip)) {}
    void settle(Outcome outcome);

    LoginLimiter* limiter_;
    std::string username_;
    std::string ip_;
  };

  // Reserves an attempt for the name and the address, or gives the lock that refuses it: the
  // lock in force, or, when the attempts already failed and still running fill a limit, the
  // lock their failures would set.
  std::expected<Attempt, BlockState> Reserve(std::string_view username, std::string_view ip);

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
    int inFlight = 0;
    TimePoint first{};
    TimePoint lockedUntil{};
  };

  std::optional<BlockState> blockOf(const std::string& key, int limit, TimePoint now, bool countInFlight);
  void bump(const std::string& key, int limit, TimePoint now);
  void forget(const std::string& key);
  void release(const std::string& key);
  void prune(TimePoint now);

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
