#include "auth/limiter.h"

#include <fmt/format.h>

#include <utility>

namespace korvel::auth {
namespace {

std::string userKey(std::string_view username) { return "u:" + std::string(username); }
std::string addressKey(std::string_view ip) { return "ip:" + std::string(ip); }

}  // namespace

LoginLimiter::LoginLimiter(Duration window, Clock clock) : window_(window), clock_(std::move(clock)) {}

BlockState LoginLimiter::Blocked(std::string_view username, std::string_view ip) {
  const std::lock_guard lock(mu_);
  const TimePoint now = clock_();
  for (const std::string& key : {userKey(username), addressKey(ip)}) {
    auto it = entries_.find(key);
    if (it != entries_.end() && it->second.lockedUntil > now) return {true, it->second.lockedUntil - now};
  }
  return {};
}

void LoginLimiter::Fail(std::string_view username, std::string_view ip) {
  const std::lock_guard lock(mu_);
  const TimePoint now = clock_();
  bump(userKey(username), kUserFailureLimit, now);
  bump(addressKey(ip), kAddressFailureLimit, now);
  if (entries_.size() <= kLimiterPruneAbove) return;
  std::erase_if(entries_, [&](const auto& item) {
    const limitEntry& entry = item.second;
    return now - entry.first > window_ && now > entry.lockedUntil;
  });
}

void LoginLimiter::Success(std::string_view username) {
  const std::lock_guard lock(mu_);
  auto it = entries_.find(userKey(username));
  if (it != entries_.end()) entries_.erase(it);
}

std::size_t LoginLimiter::size() const {
  const std::lock_guard lock(mu_);
  return entries_.size();
}

void LoginLimiter::bump(const std::string& key, int limit, TimePoint now) {
  auto it = entries_.find(key);
  if (it == entries_.end() || now - it->second.first > window_) {
    it = entries_.insert_or_assign(key, limitEntry{.failures = 0, .first = now, .lockedUntil = {}}).first;
  }
  limitEntry& entry = it->second;
  ++entry.failures;
  if (entry.failures >= limit) {
    entry.lockedUntil = now + kLockout;
    entry.failures = 0;
    entry.first = now;
  }
}

std::unique_ptr<LoginLimiter> NewLoginLimiter(Duration window, Clock clock) {
  return std::make_unique<LoginLimiter>(window, std::move(clock));
}

long long lockoutMinutes(Duration remaining) {
  return std::chrono::duration_cast<std::chrono::minutes>(remaining).count() + 1;
}

std::string lockoutMessage(Duration remaining) {
  return fmt::format("Too many failed attempts. Try again in {} minutes.", lockoutMinutes(remaining));
}

}  // namespace korvel::auth
