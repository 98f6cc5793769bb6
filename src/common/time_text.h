// Times written as text for people and for answers: RFC 3339 and a few fixed forms, in UTC or in
// the host's local zone. The conversions are the C library's reentrant ones (gmtime_r,
// localtime_r), so a thread never reads another's broken-down time.
#pragma once

#include <chrono>
#include <ctime>
#include <string>

namespace korvel::text {

enum class Zone { UTC, Local };

using TimeNs = std::chrono::sys_time<std::chrono::nanoseconds>;

// "2024-05-01T13:04:05", then the fraction of a second when there is one (up to nine digits,
// trailing zeros dropped), then "Z" where the zone's offset is zero, else "+02:00" or "-05:30".
// A time the C library cannot express gives "".
std::string rfc3339(TimeNs t, Zone zone);
// The same of a second and its nanoseconds (0 to 999,999,999): any second the C library can
// express, where TimeNs ends in 2262 (a file's time is whatever its owner set).
std::string rfc3339(std::time_t seconds, long nanos, Zone zone);

// "2024-05-01 13:04:05"; "" when the time cannot be expressed.
std::string dateTimeText(std::time_t seconds, Zone zone);

// "20240501T130405Z" (UTC), for names that sort in time order; "" when the time cannot be
// expressed.
std::string compactUtcStamp(std::time_t seconds);

}  // namespace korvel::text
