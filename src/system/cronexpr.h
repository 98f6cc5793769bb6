// The five-field cron language of scheduled backup jobs and snapshot schedules: minute, hour, day
// of month, month, day of week (0 and 7 both Sunday); each field a comma list of "*", numbers or
// ranges, each with an optional "/step". No names, no special forms of other cron dialects.
#pragma once

#include <chrono>
#include <ctime>
#include <optional>
#include <string_view>

namespace korvel::system {

// One parsed list element: every value from lo to hi that is lo plus a multiple of step.
struct CronPart {
  int lo;
  int hi;
  int step;
};

// One list element of a field whose values run from min to max; nothing when it is invalid.
std::optional<CronPart> parseCronPart(std::string_view part, int min, int max);

// True when the expression is exactly five valid fields.
bool ValidCronExpr(std::string_view expression);

// True when the expression is valid and due at the given broken-down time (taken as it stands, in
// its own zone; seconds are ignored). The day-of-month and day-of-week fields must both match.
bool MatchCron(std::string_view expression, const std::tm& time);
// The same for a point in time, read in the process's local zone.
bool MatchCron(std::string_view expression, std::chrono::system_clock::time_point time);

}  // namespace korvel::system
