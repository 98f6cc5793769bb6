/*
 * Checks five-field cron expressions at three levels: whether the text is valid, how one part of a
 * field becomes a range with a step, and which times match. Two helpers try a field against the
 * minutes of an hour or the days of a week and collect the matches in a set, so a missing match
 * and an extra one both show. Times are built as plain fields, apart from one test that passes a
 * time point.
 */
#include "system/cronexpr.h"

#include <gtest/gtest.h>

#include <ctime>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace korvel::system {
namespace {

using namespace std::string_literals;

// A broken-down time with a correct weekday, independent of the process's zone.
std::tm at(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
  std::tm fields{};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  // timegm reads the fields as UTC and carries a day past the month's end into the next month, so
  // 31 April comes back as 1 May. gmtime_r then fills in the matching weekday.
  std::time_t seconds = timegm(&fields);
  std::tm out{};
  gmtime_r(&seconds, &out);
  return out;
}

TEST(CronGrammar, ValidExpressions) {
  for (const char* expression : {
           "* * * * *",        "*/15 * * * *", "5/20 * * * *",         "5/1 * * * *",        "*/59 * * * *",
           "0-59/59 * * * *",  "0 0 1 1 0",    "59 23 31 12 7",        "1,2,3 0-6,12 * * *", "+5 * * * *",
           "05 007 * * *",     "*/+5 * * * *", "0 0 * 12/12 *",        "0 0 1-31/2 */12 *",  "* * * * 1-7/3",
           "* * * * */7",      "0 0 * * 0,7",  " \t*  * *\t\t* *  \n",
           "*\xc2\xa0* * * *",  // a no-break space separates too
       }) {
    EXPECT_TRUE(ValidCronExpr(expression)) << expression;
  }
}

TEST(CronGrammar, InvalidExpressions) {
  // The elements are std::string so that the row with a NUL keeps its full length. As a C string
  // it would end after the star and be refused for having too few fields instead.
  for (const std::string& expression : std::vector<std::string>{
           "*/0 * * * *",    // step 0
           "*/60 * * * *",   // minute step above 59
           "* * * */13 *",   // month step above 12
           "* * * * */8",    // weekday step above 7
           "60 * * * *",     // minute 60
           "* 24 * * *",     // hour 24
           "* * 0 * *",      // day of month 0
           "* * 32 * *",     // day of month 32
           "* * * 0 *",      // month 0
           "* * * 13 *",     // month 13
           "* * * * 8",      // weekday 8
           "5-3 * * * *",    // reversed range
           "1,,2 * * * *",   // empty list element
           ",1 * * * *",     //
           "1, * * * *",     //
           "*/5/2 * * * *",  // step after a second "/"
           "5/ * * * *",     // empty step
           "/5 * * * *",     // empty base
           "1- * * * *",     // open range
           "-1 * * * *",     // negative
           "1-2-3 * * * *",  // two dashes
           "70/2 * * * *",   // start beyond the maximum
           "* * * *",        // four fields
           "* * * * * *",    // six fields
           "",               //
           "   \t ",         //
           "@daily",         //
           "* * ? * *",      //
           "* * L * *",      //
           "* * 15W * *",    //
           "* * * * 5#3",    //
           "* * * JAN *",    //
           "* * * * MON",    //
           "*/x * * * *",    //
           "1.5 * * * *",    //
           "** * * * *",     //
           "0x1 * * * *",    //
           "*\0 * * * *"s,   // NUL inside a field
           "9999999999999999999999 * * * *",
       }) {
    EXPECT_FALSE(ValidCronExpr(expression)) << expression;
  }
}

TEST(CronGrammar, ParsedParts) {
  struct {
    std::string part;
    int min;
    int max;
    bool ok;
    CronPart expected;
  } cases[] = {
      {"*", 0, 59, true, {0, 59, 1}},
      {"*/15", 0, 59, true, {0, 59, 15}},
      {"5/20", 0, 59, true, {5, 59, 20}},
      {"5/1", 0, 59, true, {5, 5, 1}},
      {"1-7/3", 0, 7, true, {1, 7, 3}},
      {"7", 0, 7, true, {7, 7, 1}},
      {"+05", 0, 59, true, {5, 5, 1}},
      {"3-3", 1, 31, true, {3, 3, 1}},
      {"0", 1, 31, false, {}},
      {"*/32", 1, 31, false, {}},
      {"", 0, 59, false, {}},
  };
  for (const auto& c : cases) {
    auto part = parseCronPart(c.part, c.min, c.max);
    ASSERT_EQ(part.has_value(), c.ok) << c.part;
    if (!part) continue;
    EXPECT_EQ(part->lo, c.expected.lo) << c.part;
    EXPECT_EQ(part->hi, c.expected.hi) << c.part;
    EXPECT_EQ(part->step, c.expected.step) << c.part;
  }
}

std::set<int> matchingMinutes(const std::string& minuteField) {
  std::set<int> minutes;
  for (int minute = 0; minute < 60; ++minute) {
    if (MatchCron(minuteField + " * * * *", at(2024, 6, 13, 10, minute))) minutes.insert(minute);
  }
  return minutes;
}

TEST(CronMatch, Minutes) {
  EXPECT_EQ(matchingMinutes("*").size(), 60u);
  EXPECT_EQ(matchingMinutes("*/15"), (std::set<int>{0, 15, 30, 45}));
  EXPECT_EQ(matchingMinutes("5/20"), (std::set<int>{5, 25, 45}));
  EXPECT_EQ(matchingMinutes("5/1"), (std::set<int>{5}));
  EXPECT_EQ(matchingMinutes("+5"), (std::set<int>{5}));
  EXPECT_EQ(matchingMinutes("10-20/5,59"), (std::set<int>{10, 15, 20, 59}));
  EXPECT_EQ(matchingMinutes("*/59"), (std::set<int>{0, 59}));
}

// Weekdays (0 = Sunday) whose day matches the weekday field, over 2 to 8 June 2024 (Sunday to
// Saturday).
std::set<int> matchingWeekdays(const std::string& weekdayField) {
  std::set<int> weekdays;
  for (int day = 2; day <= 8; ++day) {
    std::tm time = at(2024, 6, day, 3, 30);
    if (MatchCron("30 3 * * " + weekdayField, time)) weekdays.insert(time.tm_wday);
  }
  return weekdays;
}

// Weekday 7 is Sunday, the same as 0, but ranges and steps count it as 7. So 1-7/3 gives 1, 4 and
// 7, that is Monday, Thursday and Sunday, while 6-7/2 gives 6 alone because the next step would be
// 8.
TEST(CronMatch, Weekdays) {
  EXPECT_EQ(matchingWeekdays("7"), (std::set<int>{0}));
  EXPECT_EQ(matchingWeekdays("0"), (std::set<int>{0}));
  EXPECT_EQ(matchingWeekdays("5-7"), (std::set<int>{5, 6, 0}));
  EXPECT_EQ(matchingWeekdays("*/2"), (std::set<int>{0, 2, 4, 6}));
  EXPECT_EQ(matchingWeekdays("1-7/3"), (std::set<int>{1, 4, 0}));
  EXPECT_EQ(matchingWeekdays("3/2"), (std::set<int>{3, 5, 0}));
  EXPECT_EQ(matchingWeekdays("*/7"), (std::set<int>{0}));
  EXPECT_EQ(matchingWeekdays("1-5"), (std::set<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(matchingWeekdays("6-7/2"), (std::set<int>{6}));
}

TEST(CronMatch, DayOfMonthAndWeekdayMustBothMatch) {
  // Common Unix cron runs a job when either day field matches if both are restricted. Here both
  // must match, so this one fires on a Friday the 13th and not on the other Fridays.
  const std::string friday13 = "0 0 13 * 5";
  EXPECT_TRUE(MatchCron(friday13, at(2024, 9, 13)));   // a Friday the 13th
  EXPECT_FALSE(MatchCron(friday13, at(2024, 6, 13)));  // the 13th, a Thursday
  EXPECT_FALSE(MatchCron(friday13, at(2024, 6, 14)));  // a Friday, the 14th
  EXPECT_FALSE(MatchCron(friday13, at(2024, 9, 13, 0, 1)));
}

TEST(CronMatch, DayThirtyOneOnlyInLongMonths) {
  std::set<int> months;
  for (int month = 1; month <= 12; ++month) {
    for (int day = 1; day <= 31; ++day) {
      std::tm time = at(2024, month, day);
      // at() turns 31 April into 1 May, so a changed month means this one has no such day.
      if (time.tm_mon != month - 1) break;  // past the month's end
      if (MatchCron("0 0 31 * *", time)) months.insert(month);
    }
  }
  EXPECT_EQ(months, (std::set<int>{1, 3, 5, 7, 8, 10, 12}));
}

TEST(CronMatch, HoursMonthsAndSeconds) {
  EXPECT_TRUE(MatchCron("30 2 * * *", at(2024, 3, 5, 2, 30, 59)));  // seconds do not matter
  EXPECT_FALSE(MatchCron("30 2 * * *", at(2024, 3, 5, 3, 30)));
  EXPECT_TRUE(MatchCron("0 0 1 */3 *", at(2024, 4, 1)));
  EXPECT_FALSE(MatchCron("0 0 1 */3 *", at(2024, 5, 1)));
  EXPECT_TRUE(MatchCron("\t0   0 1\t1 *  ", at(2025, 1, 1)));
}

TEST(CronMatch, InvalidExpressionsNeverMatch) {
  std::tm midnight = at(2024, 1, 7);  // a Sunday, minute 0 of everything
  // The time fits the valid parts of several of these: 0,60 has the right minute 0, yet the bad 60
  // keeps the whole expression from matching.
  for (const char* expression : {"*/0 * * * *", "0,60 * * * *", "0 0 * * 0,8", "* * * * * *", "* * * *", "",
                                 "0 0 7 1 SUN", "70/2 * * * *", "@yearly"}) {
    EXPECT_FALSE(MatchCron(expression, midnight)) << expression;
  }
}

TEST(CronMatch, TimePointIsReadInTheLocalZone) {
  auto now = std::chrono::system_clock::now();
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  ASSERT_NE(localtime_r(&seconds, &local), nullptr);
  // Names the current minute, hour, day, month and weekday in local time, with the month moved
  // from 0-11 to 1-12. The same time point is matched below, so a minute passing in between
  // changes nothing.
  std::string exact = std::to_string(local.tm_min) + " " + std::to_string(local.tm_hour) + " " +
                      std::to_string(local.tm_mday) + " " + std::to_string(local.tm_mon + 1) + " " +
                      std::to_string(local.tm_wday);
  EXPECT_TRUE(MatchCron(exact, now));
  // The remainder turns 59 + 1 into 0. A minute of 60 would be refused as invalid, and the check
  // would then pass for the wrong reason.
  std::string otherMinute = std::to_string((local.tm_min + 1) % 60) + " * * * *";
  EXPECT_FALSE(MatchCron(otherMinute, now));
}

TEST(CronHostileInput, HugeAndBinaryExpressions) {
  std::string longList;
  while (longList.size() < 200'000) longList += "0,";
  longList += "0";
  EXPECT_TRUE(ValidCronExpr(longList + " * * * *"));
  EXPECT_TRUE(MatchCron(longList + " * * * *", at(2024, 1, 1, 5, 0)));
  EXPECT_FALSE(MatchCron(longList + " * * * *", at(2024, 1, 1, 5, 1)));

  std::string spaces(200'000, ' ');
  EXPECT_FALSE(ValidCronExpr(spaces));
  EXPECT_TRUE(ValidCronExpr(spaces + "* * * * *" + spaces));
  // The 200,000 leading zeros don't overflow, as the next line shows with the same text; here the
  // NUL at the end is the sole reason for the refusal.
  EXPECT_FALSE(ValidCronExpr(std::string(200'000, '0') + "1 * * * *" + "\0"s));
  EXPECT_TRUE(ValidCronExpr(std::string(200'000, '0') + "1 * * * *"));
  EXPECT_FALSE(ValidCronExpr(std::string(200'000, '9') + " * * * *"));
  EXPECT_FALSE(ValidCronExpr(std::string(200'000, '*')));

  // The fixed seed repeats the same noise from run to run with the same library, so a failure can
  // be reproduced.
  std::mt19937 random(7);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int round = 0; round < 200; ++round) {
    std::string noise;
    for (int i = 0; i < 1000; ++i) noise += static_cast<char>(byte(random));
    EXPECT_FALSE(ValidCronExpr(noise));
    EXPECT_FALSE(MatchCron(noise, at(2024, 1, 1)));
  }
}

}  // namespace
}  // namespace korvel::system
