// The time texts the panel answers with, in UTC and in a few local zones set through TZ.
#include "common/time_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace korvel::text {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// 2024-05-01T13:04:05Z.
constexpr std::time_t kTimeTextSecond = 1714568645;

// The nanoseconds count forward from the second, before 1970 too: -1 with 500,000,000 is half a
// second before the epoch, written 23:59:59.5.
TimeNs timeTextAt(std::time_t second, std::int64_t nanos = 0) { return TimeNs(seconds(second)) + nanoseconds(nanos); }

// TZ belongs to the whole process, so the fixture puts back what each test found; otherwise a zone
// set here would leak into tests that run later.
class TimeTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string because a later setenv may invalidate the pointer that getenv returned.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // POSIX zone texts give the offset to add to local time to reach UTC, so the sign looks
  // reversed: "IST-5:30" is +05:30 and "EST5" is -05:00. tzset makes the C library take up the new
  // value.
  static void useZone(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }

  std::optional<std::string> saved_;
};

TEST_F(TimeTextTest, Rfc3339InUtcAndLocalZones) {
  struct Case {
    const char* tz;
    TimeNs at;
    Zone zone;
    std::string text;
  };
  // Trailing zeros of the fraction are dropped, and a zero fraction has no point at all. A local
  // zone with no offset is written "Z", not "+00:00". The first row sets an Indian zone but asks
  // for UTC, so TZ must have no effect there.
  const std::vector<Case> cases = {
      {"IST-5:30", timeTextAt(kTimeTextSecond), Zone::UTC, "2024-05-01T13:04:05Z"},
      {"UTC0", timeTextAt(kTimeTextSecond, 500'000'000), Zone::UTC, "2024-05-01T13:04:05.5Z"},
      {"UTC0", timeTextAt(kTimeTextSecond, 123'456'789), Zone::UTC, "2024-05-01T13:04:05.123456789Z"},
      {"UTC0", timeTextAt(kTimeTextSecond, 1), Zone::UTC, "2024-05-01T13:04:05.000000001Z"},
      {"UTC0", timeTextAt(kTimeTextSecond), Zone::Local, "2024-05-01T13:04:05Z"},
      {"IST-5:30", timeTextAt(kTimeTextSecond), Zone::Local, "2024-05-01T18:34:05+05:30"},
      {"EST5", timeTextAt(kTimeTextSecond, 250'000'000), Zone::Local, "2024-05-01T08:04:05.25-05:00"},
      {"UTC0", timeTextAt(-1, 500'000'000), Zone::UTC, "1969-12-31T23:59:59.5Z"},
      {"UTC0", timeTextAt(0), Zone::UTC, "1970-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    useZone(c.tz);
    EXPECT_EQ(rfc3339(c.at, c.zone), c.text) << c.tz;
  }
}

// Seconds the nanosecond clock cannot hold (a file's owner sets its time at will) keep their
// calendar date.
TEST_F(TimeTextTest, Rfc3339OfSecondsBeyondTheNanosecondClock) {
  struct Case {
    const char* tz;
    std::time_t seconds;
    long nanos;
    Zone zone;
    std::string text;
  };
  // The year 3000 is about 3.25e19 ns, beyond the 9.22e18 of a signed 64-bit count, which is why
  // this overload takes seconds and nanoseconds apart. The largest time_t lies in a year too big
  // for the int of struct tm, and gives an empty text.
  const std::vector<Case> cases = {
      {"UTC0", kTimeTextSecond, 0, Zone::Local, "2024-05-01T13:04:05Z"},
      {"IST-5:30", kTimeTextSecond, 120'000'000, Zone::Local, "2024-05-01T18:34:05.12+05:30"},
      {"UTC0", 32503680000, 0, Zone::UTC, "3000-01-01T00:00:00Z"},
      {"EST5", 32503680000, 5, Zone::Local, "2999-12-31T19:00:00.000000005-05:00"},
      {"UTC0", -62135596800, 0, Zone::UTC, "0001-01-01T00:00:00Z"},
      {"UTC0", std::numeric_limits<std::time_t>::max(), 0, Zone::UTC, ""},
  };
  for (const Case& c : cases) {
    useZone(c.tz);
    EXPECT_EQ(rfc3339(c.seconds, c.nanos, c.zone), c.text) << c.tz << " " << c.seconds;
  }
}

TEST_F(TimeTextTest, FixedFormsOfASecond) {
  struct Case {
    const char* tz;
    Zone zone;
    std::string dateTime;
  };
  // This form carries no offset, so one second reads differently by zone: 13:04:05 in UTC is
  // 18:34:05 at +05:30.
  const std::vector<Case> cases = {
      {"IST-5:30", Zone::UTC, "2024-05-01 13:04:05"},
      {"IST-5:30", Zone::Local, "2024-05-01 18:34:05"},
      {"EST5", Zone::Local, "2024-05-01 08:04:05"},
      {"UTC0", Zone::Local, "2024-05-01 13:04:05"},
  };
  for (const Case& c : cases) {
    useZone(c.tz);
    EXPECT_EQ(dateTimeText(kTimeTextSecond, c.zone), c.dateTime) << c.tz;
    // The stamp takes no zone argument and ends in "Z", so it has to stay the same under every TZ
    // in the table.
    EXPECT_EQ(compactUtcStamp(kTimeTextSecond), "20240501T130405Z") << c.tz;
  }
  EXPECT_EQ(dateTimeText(0, Zone::UTC), "1970-01-01 00:00:00");
}

TEST_F(TimeTextTest, ATimeTheCalendarCannotHoldGivesNoText) {
  // No zone is set here: the year overflows by so much that no offset could bring it back into
  // range.
  const std::time_t far = std::numeric_limits<std::time_t>::max();
  EXPECT_EQ(dateTimeText(far, Zone::UTC), "");
  EXPECT_EQ(dateTimeText(far, Zone::Local), "");
  EXPECT_EQ(compactUtcStamp(far), "");
}

}  // namespace
}  // namespace korvel::text
