// Times written as text for people and for answers: RFC 3339 and strftime patterns, in UTC or in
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

// The second formatted by strftime's pattern (at most 127 bytes of result); "" when the time
// cannot be expressed or the result does not fit.
std::string strftimeText(std::time_t seconds, Zone zone, const char* pattern);

// "2024-05-01 13:04:05".
inline std::string dateTimeText(std::time_t seconds, Zone zone) {
  return strftimeText(seconds, zone, "%Y-%m-%d %H:%M:%S");
}

}  // namespace korvel::text
