// The local wall-clock stamps of backup logs and jobs, and their RFC 3339 answers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "backup/run.h"

namespace korvel::handlers {
namespace {

// A zone with summer time, written as a POSIX rule so that no time-zone database is needed.
class BackupStampsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) previous_ = tz;
    ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    ::tzset();
  }
  void TearDown() override {
    if (previous_) {
      ::setenv("TZ", previous_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  std::optional<std::string> previous_;
};

TEST_F(BackupStampsTest, StoredTimesAnswerAsRFC3339) {
  struct Case {
    std::string stored;
    bool local;
    std::optional<std::string> answer;
  };
  const Case cases[] = {
      {"2025-03-07 14:05:09", true, "2025-03-07T14:05:09+01:00"},
      {"2025-07-07 14:05:09", true, "2025-07-07T14:05:09+02:00"},
      // The database's own CURRENT_TIMESTAMP is UTC.
      {"2025-07-07 14:05:09", false, "2025-07-07T14:05:09Z"},
      {"2025-07-07 14:05:09.5 +0000 UTC", true, "2025-07-07T14:05:09Z"},
      {"2025-07-07T14:05:09+02:00", true, "2025-07-07T12:05:09Z"},
      {"2025-13-07 14:05:09", true, std::nullopt},
      {"yesterday", true, std::nullopt},
      {"", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    EXPECT_EQ(backup::backupStampRFC3339(c.stored, c.local), c.answer);
  }
}

TEST_F(BackupStampsTest, LocalStampIsTheWallClock) {
  // 2025-03-30 00:59:59 UTC is 01:59:59 CET; one second later summer time begins at 03:00 CEST.
  const std::time_t beforeChange = 1743296399;
  EXPECT_EQ(backup::backupLocalStamp(beforeChange), "2025-03-30 01:59:59");
  EXPECT_EQ(backup::backupLocalStamp(beforeChange + 1), "2025-03-30 03:00:00");
  EXPECT_EQ(backup::backupStampRFC3339(backup::backupLocalStamp(beforeChange + 1), true), "2025-03-30T03:00:00+02:00");
}

}  // namespace
}  // namespace korvel::handlers
