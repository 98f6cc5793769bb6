#include "system/cronexpr.h"

#include <algorithm>
#include <array>
#include <vector>

#include "system/safety.h"

namespace korvel::system {
namespace {

struct FieldRange {
  int min;
  int max;
};

// Minute, hour, day of month, month, day of week.
constexpr std::array<FieldRange, 5> kFields = {{{0, 59}, {0, 23}, {1, 31}, {1, 12}, {0, 7}}};
constexpr std::size_t kDayOfWeek = 4;

// A decimal number with an optional leading "+" and any number of leading zeros. Values far
// beyond every field's range are clamped, so long digit runs cannot overflow.
std::optional<int> parseNumber(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  constexpr int kClamp = 1'000'000;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = std::min(value * 10 + (c - '0'), kClamp);
  }
  return value;
}

// Fields separated by runs of Unicode white space, leading and trailing white space ignored.
std::vector<std::string_view> splitFields(std::string_view expression) {
  std::vector<std::string_view> fields;
  std::size_t start = std::string_view::npos;
  std::size_t i = 0;
  while (i < expression.size()) {
    system::Rune rune = system::DecodeRune(expression.substr(i));
    if (system::IsWhiteSpace(rune.value)) {
      if (start != std::string_view::npos) fields.push_back(expression.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += rune.size;
  }
  if (start != std::string_view::npos) fields.push_back(expression.substr(start));
  return fields;
}

// Calls visit(part) for every comma-separated element; false when one is invalid.
template <typename Visit>
bool forEachPart(std::string_view field, FieldRange range, Visit visit) {
  while (true) {
    std::size_t comma = field.find(',');
    std::optional<CronPart> part = parseCronPart(field.substr(0, comma), range.min, range.max);
    if (!part) return false;
    visit(*part);
    if (comma == std::string_view::npos) return true;
    field.remove_prefix(comma + 1);
  }
}

bool partMatches(const CronPart& part, int value, bool dayOfWeek) {
  if (value >= part.lo && value <= part.hi && (value - part.lo) % part.step == 0) return true;
  // Sunday is both 0 and 7: a part reaching 7 also covers day 0.
  return dayOfWeek && value == 0 && part.hi == 7 && (7 - part.lo) % part.step == 0;
}

}  // namespace

std::optional<CronPart> parseCronPart(std::string_view part, int min, int max) {
  int step = 1;
  std::string_view base = part;
  if (std::size_t slash = part.find('/'); slash != std::string_view::npos) {
    std::optional<int> parsed = parseNumber(part.substr(slash + 1));
    if (!parsed || *parsed < 1 || *parsed > max) return std::nullopt;
    step = *parsed;
    base = part.substr(0, slash);
  }
  int lo = 0;
  int hi = 0;
  if (base == "*") {
    lo = min;
    hi = max;
  } else if (std::size_t dash = base.find('-'); dash == std::string_view::npos) {
    std::optional<int> number = parseNumber(base);
    if (!number) return std::nullopt;
    lo = *number;
    hi = step == 1 ? lo : max;
  } else {
    std::optional<int> first = parseNumber(base.substr(0, dash));
    std::optional<int> last = parseNumber(base.substr(dash + 1));
    if (!first || !last) return std::nullopt;
    lo = *first;
    hi = *last;
  }
  // lo > hi also refuses a start beyond the maximum with a step ("70/2" for minutes), which
  // would otherwise pass and then never fire.
  if (lo < min || hi > max || lo > hi) return std::nullopt;
  return CronPart{lo, hi, step};
}

bool ValidCronExpr(std::string_view expression) {
  std::vector<std::string_view> fields = splitFields(expression);
  if (fields.size() != kFields.size()) return false;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!forEachPart(fields[i], kFields[i], [](const CronPart&) {})) return false;
  }
  return true;
}

bool MatchCron(std::string_view expression, const std::tm& time) {
  std::vector<std::string_view> fields = splitFields(expression);
  if (fields.size() != kFields.size()) return false;
  const std::array<int, 5> values = {time.tm_min, time.tm_hour, time.tm_mday, time.tm_mon + 1, time.tm_wday};
  for (std::size_t i = 0; i < fields.size(); ++i) {
    bool matched = false;
    bool valid = forEachPart(fields[i], kFields[i], [&](const CronPart& part) {
      matched = matched || partMatches(part, values[i], i == kDayOfWeek);
    });
    if (!valid || !matched) return false;
  }
  return true;
}

bool MatchCron(std::string_view expression, std::chrono::system_clock::time_point time) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr) return false;
  return MatchCron(expression, local);
}

}  // namespace korvel::system
