#include "system/zip_format.h"

#include <algorithm>

namespace korvel::system::zipfmt {

std::pair<std::uint16_t, std::uint16_t> dosTime(time_t seconds) {
  tm local{};
  if (::localtime_r(&seconds, &local) == nullptr || local.tm_year < 80) return {0, (1U << 5U) | 1U};
  if (local.tm_year > 207) return {(23U << 11U) | (59U << 5U) | 29U, (127U << 9U) | (12U << 5U) | 31U};
  const auto time = static_cast<std::uint16_t>((static_cast<unsigned>(local.tm_hour) << 11U) |
                                               (static_cast<unsigned>(local.tm_min) << 5U) |
                                               (static_cast<unsigned>(local.tm_sec) / 2U));
  const auto date = static_cast<std::uint16_t>((static_cast<unsigned>(local.tm_year - 80) << 9U) |
                                               (static_cast<unsigned>(local.tm_mon + 1) << 5U) |
                                               static_cast<unsigned>(local.tm_mday));
  return {time, date};
}

std::string endRecords(std::uint64_t count, std::uint64_t centralSize, std::uint64_t centralOffset) {
  std::string tail;
  if (count >= kMaxCount16 || centralSize >= kMax32 || centralOffset >= kMax32) {
    const std::uint64_t recordOffset = centralOffset + centralSize;
    put32(tail, 0x06064b50U);
    put64(tail, 44);  // size of the rest of the record
    put16(tail, kMadeByUnix | kVersion64);
    put16(tail, kVersion64);
    put32(tail, 0);  // this disk
    put32(tail, 0);  // disk of the central directory
    put64(tail, count);
    put64(tail, count);
    put64(tail, centralSize);
    put64(tail, centralOffset);
    put32(tail, 0x07064b50U);
    put32(tail, 0);
    put64(tail, recordOffset);
    put32(tail, 1);  // disks in all
  }
  put32(tail, 0x06054b50U);
  put16(tail, 0);
  put16(tail, 0);
  put16(tail, static_cast<std::uint32_t>(std::min(count, kMaxCount16)));
  put16(tail, static_cast<std::uint32_t>(std::min(count, kMaxCount16)));
  put32(tail, clamp32(centralSize));
  put32(tail, clamp32(centralOffset));
  put16(tail, 0);  // comment
  return tail;
}

}  // namespace korvel::system::zipfmt
