/*
 * Counts failed logins in one map that holds user names and addresses side by side. A check starts
 * by reserving a slot under both keys, and the returned attempt gives the slots back once, through
 * failure, success or destruction. Failures can also be reported directly, without a reservation.
 * Public calls and the settling of an attempt take the mutex, while the private helpers expect it
 * to be held. The clock is read under that lock, so it must not call back into the limiter.
 */
#include "auth/limiter.h"

#include <fmt/format.h>

#include <utility>

namespace korvel::auth {
namespace {

// The prefixes keep a user name that looks like an address apart from the address itself.
std::string userKey(std::string_view username) { return "u:" + std::string(username); }
std::string addressKey(std::string_view ip) { return "ip:" + std::string(ip); }

}  // namespace

LoginLimiter::LoginLimiter(Duration window, Clock clock) : window_(window), clock_(std::move(clock)) {}

LoginLimiter::Attempt::Attempt(Attempt&& other) noexcept
    : limiter_(std::exchange(other.limiter_, nullptr)),
      username_(std::move(other.username_)),
      ip_(std::move(other.ip_)) {}

LoginLimiter::Attempt::~Attempt() { settle(Outcome::Released); }

void LoginLimiter::Attempt::Fail() { settle(Outcome::Failed); }

void LoginLimiter::Attempt::Success() { settle(Outcome::Succeeded); }

void LoginLimiter::Attempt::settle(Outcome outcome) {
  // Clearing the pointer makes settling a one-time step: after Fail or Success the destructor
  // finds null and does nothing. The pointer is not owning, so the limiter must outlive its
  // attempts.
  LoginLimiter* limiter = std::exchange(limiter_, nullptr);
  if (limiter == nullptr) return;
  const std::lock_guard lock(limiter->mu_);
  const std::string user = userKey(username_);
  const std::string address = addressKey(ip_);
  // Releasing may erase an entry that holds nothing else; bump then creates it afresh.
  limiter->release(user);
  limiter->release(address);
  const TimePoint now = limiter->clock_();
  if (outcome == Outcome::Failed) {
    limiter->bump(user, kUserFailureLimit, now);
    limiter->bump(address, kAddressFailureLimit, now);
    limiter->prune(now);
  } else if (outcome == Outcome::Succeeded) {
    limiter->forget(user);
  }
}

std::optional<BlockState> LoginLimiter::blockOf(const std::string& key, int limit, TimePoint now, bool countInFlight) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  const limitEntry& entry = it->second;
  // A lock is over at the very moment it names, not after it.
  if (entry.lockedUntil > now) return BlockState{true, entry.lockedUntil - now};
  if (!countInFlight) return std::nullopt;
  // A count from an expired window is ignored here but not reset; bump does that at the next
  // failure.
  const int failures = now - entry.first > window_ ? 0 : entry.failures;
  // The running attempts would set this lock if they all failed; a moment less than a whole
  // lock, so the answer names the same minutes as the lock itself will.
  if (failures + entry.inFlight >= limit) return BlockState{true, kLockout - std::chrono::seconds(1)};
  return std::nullopt;
}

std::expected<LoginLimiter::Attempt, BlockState> LoginLimiter::Reserve(std::string_view username, std::string_view ip) {
  const std::lock_guard lock(mu_);
  const TimePoint now = clock_();
  const std::string user = userKey(username);
  const std::string address = addressKey(ip);
  // Both keys are checked before either is reserved, so a refusal leaves no slot taken. With three
  // failures and two running attempts, a name reaches 3 + 2 = 5 and the next one is refused.
  for (const auto& [key, limit] : {std::pair{&user, kUserFailureLimit}, std::pair{&address, kAddressFailureLimit}}) {
    if (auto block = blockOf(*key, limit, now, true)) return std::unexpected(*block);
  }
  for (const std::string* key : {&user, &address}) {
    auto it = entries_.find(*key);
    if (it == entries_.end()) it = entries_.emplace(*key, limitEntry{.first = now}).first;
    ++it->second.inFlight;
  }
  // The temporary is moved into the result and destroyed while the mutex is still held. This works
  // because settle returns on a null limiter before it tries to lock.
  return Attempt(this, std::string(username), std::string(ip));
}

BlockState LoginLimiter::Blocked(std::string_view username, std::string_view ip) {
  const std::lock_guard lock(mu_);
  const TimePoint now = clock_();
  for (const std::string& key : {userKey(username), addressKey(ip)}) {
    // The limit of 0 has no effect, since running attempts are not counted here.
    if (auto block = blockOf(key, 0, now, false)) return *block;
  }
  return {};
}

void LoginLimiter::Fail(std::string_view username, std::string_view ip) {
  const std::lock_guard lock(mu_);
  const TimePoint now = clock_();
  bump(userKey(username), kUserFailureLimit, now);
  bump(addressKey(ip), kAddressFailureLimit, now);
  prune(now);
}

void LoginLimiter::Success(std::string_view username) {
  const std::lock_guard lock(mu_);
  forget(userKey(username));
}

std::size_t LoginLimiter::size() const {
  const std::lock_guard lock(mu_);
  return entries_.size();
}

void LoginLimiter::bump(const std::string& key, int limit, TimePoint now) {
  auto [it, inserted] = entries_.try_emplace(key);
  limitEntry& entry = it->second;
  // The window runs from its first failure and does not slide with later ones.
  if (inserted || now - entry.first > window_) {
    entry.failures = 0;
    entry.first = now;
  }
  ++entry.failures;
  if (entry.failures >= limit) {
    entry.lockedUntil = now + kLockout;
    // The count restarts with the lock, so a name needs five new failures to be locked again.
    entry.failures = 0;
    entry.first = now;
  }
}

// Lifts a lock as well as clearing the count.
void LoginLimiter::forget(const std::string& key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  if (it->second.inFlight > 0) {
    // Attempts still running keep their reservation; only the count is forgotten.
    it->second.failures = 0;
    it->second.lockedUntil = {};
  } else {
    entries_.erase(it);
  }
}

void LoginLimiter::release(const std::string& key) {
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.inFlight == 0) return;
  --it->second.inFlight;
  const limitEntry& entry = it->second;
  // An entry whose count was reset by a lock is kept by its lockedUntil.
  if (entry.inFlight == 0 && entry.failures == 0 && entry.lockedUntil == TimePoint{}) entries_.erase(it);
}

void LoginLimiter::prune(TimePoint now) {
  if (entries_.size() <= kLimiterPruneAbove) return;
  // Running attempts, open windows and active locks survive the sweep, so the map may stay above
  // the threshold.
  std::erase_if(entries_, [&](const auto& item) {
    const limitEntry& entry = item.second;
    return entry.inFlight == 0 && now - entry.first > window_ && now > entry.lockedUntil;
  });
}

std::unique_ptr<LoginLimiter> NewLoginLimiter(Duration window, Clock clock) {
  return std::make_unique<LoginLimiter>(window, std::move(clock));
}

long long lockoutMinutes(Duration remaining) {
  // A remainder of 14 min 59 s gives 14 + 1 = 15, and one under a minute gives 1, never 0.
  return std::chrono::duration_cast<std::chrono::minutes>(remaining).count() + 1;
}

std::string lockoutMessage(Duration remaining) {
  return fmt::format("Too many failed attempts. Try again in {} minutes.", lockoutMinutes(remaining));
}

}  // namespace korvel::auth
