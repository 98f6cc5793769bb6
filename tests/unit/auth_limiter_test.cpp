#include "auth/limiter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/auth_fixture.h"

namespace korvel::auth {
namespace {

using namespace std::chrono_literals;
using korvel::testing::kStart;

class LimiterTest : public ::testing::Test {
 protected:
  ManualClock clock{kStart};
  LoginLimiter limiter{kLoginWindow, clock.clock()};
};

TEST_F(LimiterTest, TheFifthFailureForANameLocksItForFifteenMinutes) {
  for (int i = 0; i < 4; ++i) {
    limiter.Fail("alice", "192.0.2.1");
    clock.advance(1min);
  }
  EXPECT_FALSE(limiter.Blocked("alice", "192.0.2.1").locked);

  limiter.Fail("alice", "192.0.2.1");  // the fifth, 4 minutes after the first
  const BlockState state = limiter.Blocked("alice", "192.0.2.1");
  EXPECT_TRUE(state.locked);
  EXPECT_EQ(state.remaining, 15min);
  clock.advance(1s);
  EXPECT_EQ(limiter.Blocked("alice", "198.51.100.1").remaining, 15min - 1s) << "a lock on the name, any address";
  EXPECT_FALSE(limiter.Blocked("bob", "198.51.100.1").locked);

  clock.set(kStart + 4min + 15min);
  EXPECT_FALSE(limiter.Blocked("alice", "192.0.2.1").locked) << "the lock ends exactly at its end";

  // More than a window after the lock began, a failure counts from 1 again.
  clock.advance(1s);
  limiter.Fail("alice", "192.0.2.1");
  for (int i = 0; i < 3; ++i) limiter.Fail("alice", "192.0.2.1");
  EXPECT_FALSE(limiter.Blocked("alice", "192.0.2.1").locked);
  limiter.Fail("alice", "192.0.2.1");
  EXPECT_TRUE(limiter.Blocked("alice", "192.0.2.1").locked);
}

TEST_F(LimiterTest, FailuresOutsideTheWindowStartAFreshCount) {
  for (int i = 0; i < 4; ++i) limiter.Fail("alice", "192.0.2.1");
  clock.advance(15min + 1ns);
  limiter.Fail("alice", "192.0.2.1");
  EXPECT_FALSE(limiter.Blocked("alice", "192.0.2.1").locked);
}

TEST_F(LimiterTest, SuccessClearsOnlyTheNameAndTheAddressStillLocksAtTwenty) {
  for (int i = 0; i < 19; ++i) {
    limiter.Fail("user" + std::to_string(i % 4), "192.0.2.1");
  }
  limiter.Success("user0");
  limiter.Success("user1");
  limiter.Success("user2");
  limiter.Success("user3");
  EXPECT_FALSE(limiter.Blocked("someone", "192.0.2.1").locked);

  limiter.Fail("someone", "192.0.2.1");  // the twentieth for the address
  const BlockState state = limiter.Blocked("fresh-name", "192.0.2.1");
  EXPECT_TRUE(state.locked);
  EXPECT_EQ(state.remaining, 15min);
  EXPECT_FALSE(limiter.Blocked("fresh-name", "192.0.2.2").locked);
}

TEST_F(LimiterTest, WithBothKeysLockedTheNamesTimeIsReported) {
  for (int i = 0; i < 20; ++i) limiter.Fail("u" + std::to_string(i), "192.0.2.1");  // address locks now
  clock.advance(5min);
  for (int i = 0; i < 5; ++i) limiter.Fail("alice", "192.0.2.9");  // name locks 5 minutes later
  EXPECT_EQ(limiter.Blocked("alice", "192.0.2.1").remaining, 15min);
  EXPECT_EQ(limiter.Blocked("bob", "192.0.2.1").remaining, 10min);
}

TEST_F(LimiterTest, KeysAreTakenAsGiven) {
  for (int i = 0; i < 5; ++i) limiter.Fail("Alice", "192.0.2.1");
  EXPECT_TRUE(limiter.Blocked("Alice", "198.51.100.1").locked);
  EXPECT_FALSE(limiter.Blocked("alice", "198.51.100.1").locked);
  // A name that looks like an address key stays a name key.
  for (int i = 0; i < 5; ++i) limiter.Fail("ip:10.0.0.1", "192.0.2.2");
  EXPECT_FALSE(limiter.Blocked("x", "10.0.0.1").locked);
}

TEST_F(LimiterTest, PruningAboveFiftyThousandKeysDropsOnlyStaleUnlockedEntries) {
  // 25,000 failures from distinct names and addresses: 50,000 keys, not yet above the limit.
  for (int i = 0; i < 25000; ++i) limiter.Fail("n" + std::to_string(i), "a" + std::to_string(i));
  EXPECT_EQ(limiter.size(), 50000U);
  clock.advance(10min);
  for (int i = 0; i < 5; ++i) limiter.Fail("locked", "a0");  // "locked" locks; a0 counts 6 since kStart
  EXPECT_EQ(limiter.size(), 50001U) << "above the limit, but every entry is inside its window";

  clock.advance(5min + 1s);     // the first 25,000 failures are outside their window; "locked" is locked
  limiter.Fail("n0", "fresh");  // 50,002 keys: prune
  EXPECT_EQ(limiter.size(), 3U) << "left: u:locked and the two keys just counted";
  EXPECT_TRUE(limiter.Blocked("locked", "x").locked);
}

TEST(LockoutMessageTest, WholeMinutesPlusOne) {
  struct Case {
    Duration remaining;
    long long minutes;
  };
  const Case cases[] = {{15min, 16}, {15min - 1ns, 15}, {59s, 1}, {1ns, 1}, {14min + 59s, 15}};
  for (const Case& c : cases) {
    EXPECT_EQ(lockoutMinutes(c.remaining), c.minutes);
  }
  EXPECT_EQ(lockoutMessage(15min - 1s), "Too many failed attempts. Try again in 15 minutes.");
}

// Attempts in flight count like failures until they are settled, so that parallel guesses
// cannot all pass the check; settled attempts count as what they turned out to be.
TEST_F(LimiterTest, ReservedAttemptsCountAgainstTheLimitsUntilSettled) {
  std::vector<LoginLimiter::Attempt> running;
  for (int i = 0; i < kUserFailureLimit; ++i) {
    auto attempt = limiter.Reserve("alice", "192.0.2." + std::to_string(i));
    ASSERT_TRUE(attempt) << i;
    running.push_back(std::move(*attempt));
  }
  auto refused = limiter.Reserve("alice", "192.0.2.99");
  ASSERT_FALSE(refused);
  EXPECT_EQ(lockoutMessage(refused.error().remaining), "Too many failed attempts. Try again in 15 minutes.");
  EXPECT_FALSE(limiter.Blocked("alice", "192.0.2.99").locked) << "nothing has failed yet";
  EXPECT_TRUE(limiter.Reserve("bob", "192.0.2.99")) << "another name is not held up";

  running.pop_back();  // settled without an outcome: frees its place, counts nothing
  EXPECT_TRUE(limiter.Reserve("alice", "192.0.2.98"));
  for (LoginLimiter::Attempt& attempt : running) attempt.Fail();
  EXPECT_FALSE(limiter.Blocked("alice", "192.0.2.1").locked) << "four failures";
  running.clear();
  auto fifth = limiter.Reserve("alice", "192.0.2.1");
  ASSERT_TRUE(fifth);
  fifth->Fail();
  EXPECT_TRUE(limiter.Blocked("alice", "192.0.2.1").locked);
  EXPECT_FALSE(limiter.Reserve("alice", "192.0.2.1"));
}

TEST_F(LimiterTest, ASucceededAttemptForgetsTheNameButNotTheAddress) {
  for (int i = 0; i < 4; ++i) limiter.Fail("alice", "192.0.2.1");
  auto attempt = limiter.Reserve("alice", "192.0.2.1");
  ASSERT_TRUE(attempt);
  attempt->Success();
  attempt->Fail();  // a settled attempt stays settled
  for (int i = 0; i < 4; ++i) limiter.Fail("alice", "192.0.2.2");
  EXPECT_FALSE(limiter.Blocked("alice", "192.0.2.2").locked) << "the count started again after the success";
  for (int i = 0; i < 16; ++i) limiter.Fail("other" + std::to_string(i), "192.0.2.1");
  EXPECT_TRUE(limiter.Blocked("anyone", "192.0.2.1").locked) << "4 + 16 failures from one address";
}

}  // namespace
}  // namespace korvel::auth
