// Values that go into and come out of the panel database: stored times, column values and rows.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.h"

namespace korvel::database {

using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;

// The current time (system clock).
TimePoint now();

// The stored text form of a time bound as a parameter: always UTC, so that SQL text comparison
// sorts in time order whatever the server's time zone, and CURRENT_TIMESTAMP values compare
// correctly against it: "2024-05-01 13:04:05.123 +0000 UTC" (fraction only when not zero,
// trailing zeros dropped).
std::string formatTime(TimePoint t);

// Reads a stored time: the CURRENT_TIMESTAMP form "2024-05-01 13:04:05" (UTC), the form above
// with any zone offset and abbreviation and an optional trailing "m=+1.000000000" clock
// reading, and RFC 3339 ("2024-05-01T13:04:05.5Z", "...+02:00"). Anything else gives nothing,
// and so does a time the clock cannot hold (before 1677-09-21 or after 2262-04-11).
std::optional<TimePoint> parseTime(std::string_view text);

// Seconds since 1970-01-01 UTC for a civil date and time of day (years 0 to 9999 always fit);
// nothing when the date or the time of day is not a real one.
std::optional<std::int64_t> civilSeconds(int year, int month, int day, int hour, int minute, int second);
// The moment `seconds` and `nanos` after the epoch, or nothing when the clock cannot hold it: a
// nanosecond count overflows past 2262, so a far date must be refused here, not converted.
std::optional<TimePoint> timeFromSeconds(std::int64_t seconds, std::int64_t nanos = 0);

struct Blob {
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const Blob&, const Blob&) = default;
};

// A column value as SQLite stores it: NULL, INTEGER, REAL, TEXT or BLOB.
using Value = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;

namespace detail {
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {
  using Inner = T;
};
// What Row::get<T> gives: T itself, but a time as a result, since stored text may be no time.
template <typename T>
struct RowRead {
  using Type = T;
};
template <>
struct RowRead<std::chrono::sys_time<std::chrono::nanoseconds>> {
  using Type = Result<std::chrono::sys_time<std::chrono::nanoseconds>>;
};
template <>
struct RowRead<std::optional<std::chrono::sys_time<std::chrono::nanoseconds>>> {
  using Type = Result<std::optional<std::chrono::sys_time<std::chrono::nanoseconds>>>;
};
}  // namespace detail

// One result row, the statement already finished. Accessors take the column's position or its
// name; a position or name that does not exist throws std::out_of_range (a fault in the query,
// not in the data). Conversions follow SQLite's: NULL reads as 0 or empty text.
class Row {
 public:
  Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Value> values)
      : columns_(std::move(columns)), values_(std::move(values)) {}

  std::size_t size() const { return values_.size(); }
  const std::vector<std::string>& columns() const { return *columns_; }
  std::size_t index(std::string_view column) const;

  const Value& value(std::size_t i) const;
  bool isNull(std::size_t i) const { return std::holds_alternative<std::monostate>(value(i)); }
  std::string text(std::size_t i) const;
  std::int64_t int64(std::size_t i) const;
  double real(std::size_t i) const;
  bool flag(std::size_t i) const { return int64(i) != 0; }
  std::optional<std::string> optText(std::size_t i) const;
  std::optional<std::int64_t> optInt64(std::size_t i) const;
  // NULL, empty or unreadable text gives nothing.
  std::optional<TimePoint> time(std::size_t i) const;

  bool isNull(std::string_view column) const { return isNull(index(column)); }
  std::string text(std::string_view column) const { return text(index(column)); }
  std::int64_t int64(std::string_view column) const { return int64(index(column)); }
  double real(std::string_view column) const { return real(index(column)); }
  bool flag(std::string_view column) const { return flag(index(column)); }
  std::optional<std::string> optText(std::string_view column) const { return optText(index(column)); }
  std::optional<std::int64_t> optInt64(std::string_view column) const { return optInt64(index(column)); }
  std::optional<TimePoint> time(std::string_view column) const { return time(index(column)); }

  // Typed read of one column: std::string, any integer type, bool, double, TimePoint, Blob,
  // Value, or std::optional of one of these (NULL gives nothing). A time comes as a result: text
  // that is no readable time (and NULL where the time is not optional) is an Internal error
  // naming the column, never a time of its own choosing such as the epoch.
  template <typename T>
  typename detail::RowRead<T>::Type get(std::size_t i) const;
  // The two time reads behind get.
  Result<TimePoint> requiredTime(std::size_t i) const;
  Result<std::optional<TimePoint>> optionalTime(std::size_t i) const;

  // The first columns read into a tuple: auto [id, name, size] = row.as<std::string,
  // std::string, std::int64_t>();
  template <typename... T>
  std::tuple<T...> as() const {
    return asTuple<T...>(std::index_sequence_for<T...>{});
  }

 private:
  template <typename... T, std::size_t... I>
  std::tuple<T...> asTuple(std::index_sequence<I...> /*unused*/) const {
    return std::tuple<T...>(get<T>(I)...);
  }

  std::shared_ptr<const std::vector<std::string>> columns_;
  std::vector<Value> values_;
};

template <typename T>
typename detail::RowRead<T>::Type Row::get(std::size_t i) const {
  if constexpr (std::is_same_v<T, std::optional<TimePoint>>) {
    return optionalTime(i);
  } else if constexpr (detail::IsOptional<T>::value) {
    if (isNull(i)) return std::nullopt;
    return get<typename detail::IsOptional<T>::Inner>(i);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return text(i);
  } else if constexpr (std::is_same_v<T, bool>) {
    return flag(i);
  } else if constexpr (std::is_integral_v<T>) {
    return static_cast<T>(int64(i));
  } else if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(real(i));
  } else if constexpr (std::is_same_v<T, TimePoint>) {
    return requiredTime(i);
  } else if constexpr (std::is_same_v<T, Blob>) {
    if (const auto* blob = std::get_if<Blob>(&value(i))) return *blob;
    const std::string bytes = text(i);
    return Blob{std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
  } else if constexpr (std::is_same_v<T, Value>) {
    return value(i);
  } else {
    static_assert(sizeof(T) == 0, "unsupported column type");
  }
}

// A time column as a store reads it: NULL (or empty text) gives nothing, while a value that is
// no time the clock holds is an Internal error naming the table, the row and the column, so that
// a damaged row is reported instead of read as one without that time.
Result<std::optional<TimePoint>> storedTime(const Row& row, std::string_view column, std::string_view table,
                                            std::string_view rowId);

}  // namespace korvel::database
