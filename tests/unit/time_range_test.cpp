// Times read from text at the edges of what the clock holds: a nanosecond count since 1970 ends
// on 2262-04-11, so later (and far earlier) dates must be refused, or clamped where the text is
// stored in a document that has to stay readable, never wrapped round to another moment.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli_dr.h"
#include "database/values.h"
#include "snapshot/manifest.h"
#include "snapshot/retention.h"

namespace korvel {
namespace {

// The clock's last and first whole seconds.
constexpr std::int64_t kTimeRangeLast = 9'223'372'036;
// The count's lowest value is -9223372036.854775808 s, so this is the earliest second that fits as
// a whole. Flooring that lowest value gives -9223372037, one less.
constexpr std::int64_t kTimeRangeFirst = -9'223'372'036;

// Reduces a parse result to whole seconds so that a table row can state it as a plain number; a
// refusal passes through as an empty optional.
std::optional<std::int64_t> timeRangeSeconds(const std::optional<std::chrono::system_clock::time_point>& at) {
  if (!at) return std::nullopt;
  // floor rounds toward the past, where a plain cast rounds toward zero: half a second before 1970
  // gives -1, not 0.
  return std::chrono::floor<std::chrono::seconds>(at->time_since_epoch()).count();
}

struct TimeRangeCase {
  std::string text;
  std::optional<std::int64_t> want;  // seconds since 1970, or refused
};

TEST(TimeRange, StoredPanelTimesPastTheClockAreRefused) {
  // The range has to be judged after the zone offset is applied: 22:47:16-01:00 is 23:47:16 UTC
  // and fits, while 23:47:16-01:00 falls on the next day and does not. At the low end 00:12:43 is
  // second -9223372037, which is refused. Digits finer than a nanosecond neither fail nor carry
  // into the next second.
  const std::vector<TimeRangeCase> cases = {
      {"1970-01-01 00:00:00", 0},
      {"2262-04-11 23:47:16", kTimeRangeLast},
      {"2262-04-11 23:47:16.854775807", kTimeRangeLast},
      {"2262-04-11 23:47:16.854775808", std::nullopt},
      {"2262-04-11 23:47:17", std::nullopt},
      {"2262-04-11T22:47:16-01:00", kTimeRangeLast},
      {"2262-04-11T23:47:16-01:00", std::nullopt},
      {"2263-01-01 00:00:00", std::nullopt},
      {"2300-01-01T00:00:00Z", std::nullopt},
      {"9999-12-31T23:59:59Z", std::nullopt},
      {"9999-12-31 23:59:59 +0000 UTC", std::nullopt},
      {"1677-09-21 00:12:44", kTimeRangeFirst},
      {"1677-09-21 00:12:43", std::nullopt},
      {"0000-01-01 00:00:00", std::nullopt},
      {"-001-01-01 00:00:00", std::nullopt},
      {"99999999999999999999-01-01 00:00:00", std::nullopt},
      {"2024-01-01 00:00:00.99999999999999999999999", 1704067200},
  };
  for (const TimeRangeCase& c : cases) {
    EXPECT_EQ(timeRangeSeconds(database::parseTime(c.text)), c.want) << c.text;
  }
  // One nanosecond past the largest count, which ends in 854775807.
  EXPECT_FALSE(database::timeFromSeconds(kTimeRangeLast, 854'775'808));
  // Multiplying either extreme by 1,000,000,000 would overflow, so these two values must be turned
  // away before any conversion to nanoseconds.
  EXPECT_FALSE(database::timeFromSeconds(INT64_MAX));
  EXPECT_FALSE(database::timeFromSeconds(INT64_MIN));
}

struct SnapshotTimeRangeCase {
  std::string text;
  std::optional<std::int64_t> refused;  // what a time given by a person reads as
  std::optional<std::int64_t> stored;   // what a time kept in a repository reads as
};

TEST(TimeRange, SnapshotTimesAreRefusedOrClampedNeverWrapped) {
  // Clamping applies to well-formed dates only: month 13, a signed year and a five-digit year give
  // no value from either parser. The rows with a 23:59 offset leave the years 0000 to 9999 once
  // converted to UTC, and still clamp to the nearer end.
  const std::vector<SnapshotTimeRangeCase> cases = {
      {"2025-03-01T02:00:00Z", 1740794400, 1740794400},
      {"2262-04-11T23:47:16Z", kTimeRangeLast, kTimeRangeLast},
      {"2262-04-11T23:47:17Z", std::nullopt, kTimeRangeLast},
      {"2263-01-01T00:00:00Z", std::nullopt, kTimeRangeLast},
      {"2300-01-01T00:00:00Z", std::nullopt, kTimeRangeLast},
      {"9999-12-31T23:59:59Z", std::nullopt, kTimeRangeLast},
      {"9999-12-31T23:59:59.999999999-23:59", std::nullopt, kTimeRangeLast},
      {"0000-01-01T00:00:00Z", std::nullopt, kTimeRangeFirst},
      {"0000-01-01T00:00:00+23:59", std::nullopt, kTimeRangeFirst},
      {"9999-13-01T00:00:00Z", std::nullopt, std::nullopt},
      {"-999-01-01T00:00:00Z", std::nullopt, std::nullopt},
      {"99999-01-01T00:00:00Z", std::nullopt, std::nullopt},
  };
  for (const SnapshotTimeRangeCase& c : cases) {
    EXPECT_EQ(timeRangeSeconds(snapshot::parseSnapshotRfc3339(c.text)), c.refused) << c.text;
    EXPECT_EQ(timeRangeSeconds(snapshot::parseStoredSnapshotRfc3339(c.text)), c.stored) << c.text;
  }
  // Times inside snapshot ids are refused past the range, not clamped, and a suffix such as
  // "-00ff" does not change the time read.
  const std::vector<TimeRangeCase> ids = {
      {"20250301T020000Z", 1740794400},   {"22620411T234716Z-00ff", kTimeRangeLast}, {"22620411T234717Z", std::nullopt},
      {"99991231T235959Z", std::nullopt}, {"00000101T000000Z", std::nullopt},
  };
  for (const TimeRangeCase& c : ids) EXPECT_EQ(timeRangeSeconds(snapshot::SnapshotTime(c.text)), c.want) << c.text;
  EXPECT_EQ(timeRangeSeconds(cli::parseRecoveryTime("9999-12-31")), std::nullopt);
  EXPECT_EQ(timeRangeSeconds(cli::parseRecoveryTime("2262-04-12")), std::nullopt);
}

TEST(TimeRange, AFarSnapshotIdNeitherDisplacesNorLosesTheNewestReal) {
  // The last id has no readable time, as the id table above shows. Ranked as the newest it would
  // take the single KeepLast place, and 20250201T000000Z would be forgotten too.
  const std::vector<std::string> ids = {"20250101T000000Z", "20250201T000000Z", "99991231T235959Z"};
  const std::vector<std::string> forgotten =
      snapshot::Forget(ids, snapshot::Policy{.KeepLast = 1}, snapshot::RetentionZone::Fixed(std::chrono::seconds(0)));
  // The unreadable id is absent from the forgotten list as well, so it is left in place.
  EXPECT_EQ(forgotten, std::vector<std::string>{"20250101T000000Z"});
}

}  // namespace
}  // namespace korvel
