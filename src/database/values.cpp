/*
 * Converts between the stored text of times and nanosecond counts, and reads column values out of
 * result rows. parseTime eats its view from the front: the take helpers remove what they
 * recognise, civilSeconds checks the calendar fields, takeZone must account for the whole rest,
 * and timeFromSeconds guards the range. The text and number reads of Row bend a value to the asked
 * type and fall back to empty text or 0, whereas optionalTime, requiredTime and storedTime report
 * text that is no time as an error. Reads by position go through Row::value, which checks the
 * bounds.
 */
#include "database/values.h"

#include <fmt/format.h>

#include <charconv>
#include <stdexcept>

namespace korvel::database {
namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Reads exactly `width` digits at the front of `s`.
std::optional<int> takeDigits(std::string_view& s, std::size_t width) {
  if (s.size() < width) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    const char c = s[i];
    if (c < '0' || c > '9') return std::nullopt;
    value = (value * 10) + (c - '0');
  }
  // Digits are removed only once all of them have been read, so a refused view is left as it was.
  s.remove_prefix(width);
  return value;
}

bool takeChar(std::string_view& s, char c) {
  if (s.empty() || s.front() != c) return false;
  s.remove_prefix(1);
  return true;
}

// "+hhmm", "+hhmmss" or, with colons, "+hh:mm" (RFC 3339); gives the offset east of UTC.
std::optional<seconds> takeOffset(std::string_view& s, bool colon) {
  if (s.empty() || (s.front() != '+' && s.front() != '-')) return std::nullopt;
  const bool negative = s.front() == '-';
  s.remove_prefix(1);
  auto h = takeDigits(s, 2);
  if (!h || (colon && !takeChar(s, ':'))) return std::nullopt;
  auto m = takeDigits(s, 2);
  if (!m) return std::nullopt;
  int sec = 0;
  // Seconds are optional: "+053015" has them, "+0530" does not. A digit followed by something else
  // counts as 0 and stays in the view, where takeZone refuses it because it is not a blank.
  if (!colon && s.size() >= 2 && s[0] >= '0' && s[0] <= '9') sec = takeDigits(s, 2).value_or(0);
  if (*h > 23 || *m > 59 || sec > 59) return std::nullopt;
  const seconds offset = hours(*h) + minutes(*m) + seconds(sec);
  // The sign covers the whole sum: "-0330" is -(10800 + 1800) = -12600 seconds.
  return negative ? -offset : offset;
}

// What may follow the clock reading: nothing (UTC), "Z", an RFC 3339 offset, or a blank, a
// numeric offset and optionally the zone's abbreviation and a monotonic clock reading.
std::optional<seconds> takeZone(std::string_view s) {
  if (s.empty()) return seconds(0);
  if (s == "Z" || s == "z") return seconds(0);
  // A sign right after the clock reading means the RFC 3339 form, so the colon is required and
  // nothing may follow: "+02:00" passes, "+0200" does not.
  if (s.front() == '+' || s.front() == '-') {
    auto offset = takeOffset(s, true);
    if (!offset || !s.empty()) return std::nullopt;
    return offset;
  }
  if (!takeChar(s, ' ')) return std::nullopt;
  auto offset = takeOffset(s, false);
  if (!offset) return std::nullopt;
  if (s.empty()) return offset;
  if (!takeChar(s, ' ')) return std::nullopt;
  // The abbreviation (UTC, CEST, +0530, ...) says nothing the offset does not.
  const auto blank = s.find(' ');
  const std::string_view abbreviation = s.substr(0, blank);
  // The abbreviation has to come before the clock reading: "+0000 UTC m=+1.5" passes, "+0000
  // m=+1.5" is refused. What follows "m=" is not examined.
  if (abbreviation.empty() || abbreviation.starts_with("m=")) return std::nullopt;
  s = blank == std::string_view::npos ? std::string_view() : s.substr(blank + 1);
  if (s.empty()) return offset;
  if (!s.starts_with("m=")) return std::nullopt;
  return offset;
}

// from_chars accepts no plus sign, so one is stripped first. It stops at the first character that
// does not fit, so "12abc" gives 12; without digits, or beyond the int64 range, the result stays
// 0.
std::int64_t leadingInteger(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::int64_t out = 0;
  std::from_chars(s.data(), s.data() + s.size(), out);
  return out;
}

// Works like leadingInteger but also takes a fraction and an exponent: "1e3" is 1000 here and 1
// there.
double leadingReal(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double out = 0;
  std::from_chars(s.data(), s.data() + s.size(), out);
  return out;
}

}  // namespace

// The cast fixes the unit, since the tick of system_clock differs between standard libraries.
TimePoint now() { return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now()); }

std::string formatTime(TimePoint t) {
  // floor rounds down, not toward zero, so moments before 1970 keep a positive time of day: -1 ns
  // falls on 1969-12-31 at 23:59:59.999999999.
  const auto day = std::chrono::floor<days>(t);
  const std::chrono::year_month_day ymd(day);
  const std::chrono::hh_mm_ss clock(t - day);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  const auto fraction = clock.subseconds().count();
  if (fraction != 0) {
    // Padding to nine digits keeps the leading zeros: 5,000,000 ns becomes "005000000" and then
    // ".005". The trimming loop ends because a non-zero fraction has a non-zero digit.
    std::string digits = fmt::format("{:09d}", fraction);
    while (digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  out += " +0000 UTC";
  return out;
}

std::optional<TimePoint> parseTime(std::string_view s) {
  const auto year = takeDigits(s, 4);
  if (!year || !takeChar(s, '-')) return std::nullopt;
  const auto month = takeDigits(s, 2);
  if (!month || !takeChar(s, '-')) return std::nullopt;
  const auto day = takeDigits(s, 2);
  if (!day || !(takeChar(s, ' ') || takeChar(s, 'T') || takeChar(s, 't'))) return std::nullopt;
  const auto hour = takeDigits(s, 2);
  if (!hour || !takeChar(s, ':')) return std::nullopt;
  const auto minute = takeDigits(s, 2);
  if (!minute || !takeChar(s, ':')) return std::nullopt;
  const auto second = takeDigits(s, 2);
  if (!second) return std::nullopt;

  std::int64_t nanos = 0;
  if (takeChar(s, '.')) {
    int count = 0;
    while (!s.empty() && s.front() >= '0' && s.front() <= '9') {
      // Digits after the ninth are consumed but dropped; without the limit a long fraction would
      // overflow nanos.
      if (count < 9) {
        nanos = (nanos * 10) + (s.front() - '0');
        ++count;
      }
      s.remove_prefix(1);
    }
    if (count == 0) return std::nullopt;
    // Scales a short fraction up: for ".5" count is 1, so 5 is multiplied by ten eight times to
    // 500,000,000 ns.
    for (; count < 9; ++count) nanos *= 10;
  }

  const std::optional<std::int64_t> civil = civilSeconds(*year, *month, *day, *hour, *minute, *second);
  if (!civil) return std::nullopt;
  const auto offset = takeZone(s);
  if (!offset) return std::nullopt;
  // Local time minus the offset is UTC: 15:00 at +02:00 is 13:00.
  return timeFromSeconds(*civil - offset->count(), nanos);
}

std::optional<std::int64_t> civilSeconds(int year, int month, int day, int hour, int minute, int second) {
  if (year < 0 || year > 9999 || month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                        std::chrono::day(static_cast<unsigned>(day))};
  // ok() knows month lengths and leap years, so 2023-02-29 is refused although day 29 passes the
  // check above. A leap second, 60, is refused too.
  if (!ymd.ok() || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) {
    return std::nullopt;
  }
  // A day count in int64 seconds: years 0 to 9999 are far inside its range.
  const std::int64_t dayCount = std::chrono::sys_days(ymd).time_since_epoch().count();
  return (dayCount * 86400) + (std::int64_t{hour} * 3600) + (std::int64_t{minute} * 60) + second;
}

std::optional<TimePoint> timeFromSeconds(std::int64_t seconds, std::int64_t nanos) {
  std::int64_t count = 0;
  // 9,223,372,036 seconds still fit as nanoseconds and one more does not; the built-ins report
  // this, where plain signed arithmetic would be undefined.
  if (__builtin_mul_overflow(seconds, std::int64_t{1'000'000'000}, &count) ||
      __builtin_add_overflow(count, nanos, &count)) {
    return std::nullopt;
  }
  return TimePoint(nanoseconds(count));
}

std::size_t Row::index(std::string_view column) const {
  // The comparison is case-sensitive, and when two columns share a name the first one wins.
  for (std::size_t i = 0; i < columns_->size(); ++i) {
    if ((*columns_)[i] == column) return i;
  }
  throw std::out_of_range("no column " + std::string(column) + " in the result");
}

const Value& Row::value(std::size_t i) const {
  if (i >= values_.size()) throw std::out_of_range(fmt::format("no column {} in the result", i));
  return values_[i];
}

std::string Row::text(std::size_t i) const {
  const Value& v = value(i);
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* n = std::get_if<std::int64_t>(&v)) return std::to_string(*n);
  if (const auto* d = std::get_if<double>(&v)) return fmt::format("{}", *d);
  if (const auto* b = std::get_if<Blob>(&v)) return {b->bytes.begin(), b->bytes.end()};
  return {};
}

// A real loses its fraction toward zero, so 2.9 reads as 2. NULL and blobs fall through to 0.
std::int64_t Row::int64(std::size_t i) const {
  const Value& v = value(i);
  if (const auto* n = std::get_if<std::int64_t>(&v)) return *n;
  if (const auto* d = std::get_if<double>(&v)) return static_cast<std::int64_t>(*d);
  if (const auto* s = std::get_if<std::string>(&v)) return leadingInteger(*s);
  return 0;
}

double Row::real(std::size_t i) const {
  const Value& v = value(i);
  if (const auto* d = std::get_if<double>(&v)) return *d;
  if (const auto* n = std::get_if<std::int64_t>(&v)) return static_cast<double>(*n);
  if (const auto* s = std::get_if<std::string>(&v)) return leadingReal(*s);
  return 0;
}

std::optional<std::string> Row::optText(std::size_t i) const {
  // Checked first because text turns NULL into an empty string, and the two must stay apart here.
  if (isNull(i)) return std::nullopt;
  return text(i);
}

std::optional<std::int64_t> Row::optInt64(std::size_t i) const {
  if (isNull(i)) return std::nullopt;
  return int64(i);
}

std::optional<TimePoint> Row::time(std::size_t i) const {
  // Only TEXT can hold a time: a number or a blob gives nothing here, which optionalTime and
  // storedTime then report as an error.
  const auto* s = std::get_if<std::string>(&value(i));
  if (s == nullptr) return std::nullopt;
  return parseTime(*s);
}

namespace {
std::string rowColumnName(const std::vector<std::string>& columns, std::size_t i) {
  return i < columns.size() ? columns[i] : fmt::format("#{}", i);
}
}  // namespace

// NULL and empty text are no time, as storedTime reads them.
Result<std::optional<TimePoint>> Row::optionalTime(std::size_t i) const {
  const Value& v = value(i);
  // NULL and empty text are sorted out before time() is asked, because it gives nothing for them
  // and for unreadable text alike.
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  if (const auto* s = std::get_if<std::string>(&v); s != nullptr && s->empty()) return std::nullopt;
  if (std::optional<TimePoint> at = time(i)) return at;
  return internal(fmt::format("column {} is not a readable time", rowColumnName(*columns_, i)));
}

// Unreadable text leaves through TRY with optionalTime's error; NULL or empty text succeeds there
// and is refused here.
Result<TimePoint> Row::requiredTime(std::size_t i) const {
  const std::optional<TimePoint> at = TRY(optionalTime(i));
  if (!at) return internal(fmt::format("column {} holds no time", rowColumnName(*columns_, i)));
  return *at;
}

Result<std::optional<TimePoint>> storedTime(const Row& row, std::string_view column, std::string_view table,
                                            std::string_view rowId) {
  // An unknown column name throws from index, while a bad value comes back as an error.
  const Value& value = row.value(row.index(column));
  if (std::holds_alternative<std::monostate>(value)) return std::nullopt;
  if (const auto* s = std::get_if<std::string>(&value); s != nullptr && s->empty()) return std::nullopt;
  if (std::optional<TimePoint> at = row.time(column)) return at;
  return internal(fmt::format("{} row {}: {} is not a readable time", table, rowId, column));
}

}  // namespace korvel::database
