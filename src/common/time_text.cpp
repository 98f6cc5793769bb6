/*
 * Converts seconds since the epoch to calendar fields in the chosen zone and formats them. The
 * TimeNs form of rfc3339 splits its time and hands over to the seconds form.
 */
#include "common/time_text.h"

#include <fmt/format.h>

namespace korvel::text {
namespace {

bool timeTextCivil(std::time_t seconds, Zone zone, std::tm& out) {
  return (zone == Zone::UTC ? ::gmtime_r(&seconds, &out) : ::localtime_r(&seconds, &out)) != nullptr;
}

}  // namespace

std::string rfc3339(TimeNs t, Zone zone) {
  // Rounding down keeps the remainder at zero or above before 1970: -0.25 s becomes second -1 and
  // 750,000,000 ns.
  const auto whole = std::chrono::floor<std::chrono::seconds>(t);
  return rfc3339(static_cast<std::time_t>(whole.time_since_epoch().count()), static_cast<long>((t - whole).count()),
                 zone);
}

std::string rfc3339(std::time_t seconds, long nanos, Zone zone) {
  std::tm tm{};
  if (!timeTextCivil(seconds, zone, tm)) return {};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    // The padding keeps leading zeros: 50,000,000 becomes "050000000", then "05". As nanos is not
    // zero, the trimming stops at a digit.
    std::string fraction = fmt::format("{:09}", nanos);
    while (fraction.back() == '0') fraction.pop_back();
    out += '.';
    out += fraction;
  }
  const long offset = tm.tm_gmtoff;
  if (offset == 0) return out + "Z";
  // The sign is set aside so that both divisions work on a positive number: -19800 gives 330
  // minutes, written "-05:30".
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  return out + fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

std::string dateTimeText(std::time_t seconds, Zone zone) {
  std::tm tm{};
  if (!timeTextCivil(seconds, zone, tm)) return {};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

std::string compactUtcStamp(std::time_t seconds) {
  std::tm tm{};
  if (!timeTextCivil(seconds, Zone::UTC, tm)) return {};
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

}  // namespace korvel::text
