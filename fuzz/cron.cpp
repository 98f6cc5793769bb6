// The cron grammar: validation, one field, and matching against times around the calendar's edges.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include "system/cronexpr.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view expression(reinterpret_cast<const char*>(data), size);
  const bool valid = korvel::system::ValidCronExpr(expression);
  // The grammar's two readings of one text must agree: a text that does not validate never runs.
  (void)korvel::system::parseCronPart(expression, 0, 59);
  (void)korvel::system::parseCronPart(expression, 1, 31);
  for (const std::time_t when : {std::time_t{0}, std::time_t{951782400}, std::time_t{1709251199}}) {
    std::tm tm{};
    ::gmtime_r(&when, &tm);
    if (korvel::system::MatchCron(expression, tm) && !valid) std::abort();
  }
  return 0;
}
