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

void appendCentralRecord(std::string& c, const CentralEntry& entry, std::size_t extraAfter) {
  const bool wideSizes = entry.wideLocal || entry.size >= kMax32 || entry.compressed >= kMax32;
  const bool wideOffset = entry.headerOffset >= kMax32;
  const std::size_t zip64Bytes = (wideSizes ? 16 : 0) + (wideOffset ? 8 : 0);
  const bool zip64 = zip64Bytes > 0;
  const std::size_t extra = (zip64 ? 4 + zip64Bytes : 0) + (entry.unixTime ? 9 : 0) + extraAfter;
  c.reserve(c.size() + 46 + entry.name.size() + extra);
  put32(c, 0x02014b50U);
  put16(c, kMadeByUnix | (zip64 ? kVersion64 : kVersion));
  put16(c, zip64 ? kVersion64 : entry.version);
  put16(c, entry.flags);
  put16(c, entry.method);
  put16(c, entry.dosTime);
  put16(c, entry.dosDate);
  put32(c, entry.crc);
  put32(c, wideSizes ? kMax32 : static_cast<std::uint32_t>(entry.compressed));
  put32(c, wideSizes ? kMax32 : static_cast<std::uint32_t>(entry.size));
  put16(c, static_cast<std::uint32_t>(entry.name.size()));
  put16(c, static_cast<std::uint32_t>(extra));
  put16(c, 0);  // comment
  put16(c, 0);  // disk
  put16(c, 0);  // internal attributes
  put32(c, entry.externalAttributes);
  put32(c, wideOffset ? kMax32 : static_cast<std::uint32_t>(entry.headerOffset));
  c += entry.name;
  if (zip64) {
    put16(c, kExtraZip64);
    put16(c, static_cast<std::uint32_t>(zip64Bytes));
    if (wideSizes) {
      put64(c, entry.size);
      put64(c, entry.compressed);
    }
    if (wideOffset) put64(c, entry.headerOffset);
  }
  if (entry.unixTime) {
    put16(c, kExtraTime);
    put16(c, 5);
    c += '\x01';
    put32(c, *entry.unixTime);
  }
}

}  // namespace korvel::system::zipfmt
