// Pieces of the ZIP format that both archive writers share: little-endian fields, the MS-DOS
// time stamp, the constants of the headers, and the end records of the central directory
// (with their ZIP64 forms when the counts or offsets outgrow the classic fields).
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace korvel::system::zipfmt {

inline constexpr std::uint32_t kMax32 = 0xFFFFFFFFU;
inline constexpr std::uint64_t kMaxCount16 = 0xFFFFU;
inline constexpr std::uint16_t kStored = 0;
inline constexpr std::uint16_t kDeflated = 8;
inline constexpr std::uint16_t kVersion = 20;
inline constexpr std::uint16_t kVersion64 = 45;
inline constexpr std::uint16_t kMadeByUnix = 3U << 8U;
inline constexpr std::uint16_t kExtraZip64 = 0x0001;
inline constexpr std::uint16_t kExtraTime = 0x5455;  // "UT": modification time in Unix seconds
inline constexpr std::uint32_t kDosFolder = 0x10;

inline void put16(std::string& out, std::uint32_t value) {
  out += static_cast<char>(value & 0xFFU);
  out += static_cast<char>((value >> 8U) & 0xFFU);
}
inline void put32(std::string& out, std::uint32_t value) {
  for (unsigned i = 0; i < 4; ++i) out += static_cast<char>((value >> (8U * i)) & 0xFFU);
}
inline void put64(std::string& out, std::uint64_t value) {
  for (unsigned i = 0; i < 8; ++i) out += static_cast<char>((value >> (8U * i)) & 0xFFU);
}
inline std::uint32_t clamp32(std::uint64_t value) {
  return value >= kMax32 ? kMax32 : static_cast<std::uint32_t>(value);
}

// MS-DOS time and date in local time, clamped to the years the fields can hold.
std::pair<std::uint16_t, std::uint16_t> dosTime(time_t seconds);

// One entry as its central directory record describes it.
struct CentralEntry {
  std::uint16_t version = kVersion;  // needed to extract, before the ZIP64 field raises it
  std::uint16_t flags = 0;
  std::uint16_t method = kStored;
  std::uint16_t dosTime = 0;
  std::uint16_t dosDate = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressed = 0;
  std::uint64_t size = 0;
  std::string_view name;
  std::uint32_t externalAttributes = 0;
  std::uint64_t headerOffset = 0;
  bool wideLocal = false;                 // the local header gave the sizes in its ZIP64 field
  std::optional<std::uint32_t> unixTime;  // the "UT" field's seconds, when the entry has them
};

// Appends the entry's central directory record with its ZIP64 and "UT" extra fields. Sizes go to
// the ZIP64 field when they overflow, and always when the local header used it, so both headers
// agree. extraAfter counts the bytes of further extra fields the caller appends right after.
void appendCentralRecord(std::string& out, const CentralEntry& entry, std::size_t extraAfter = 0);

// The end of central directory record, preceded by the ZIP64 record and its locator when the
// entry count, the directory's size or its offset needs them.
std::string endRecords(std::uint64_t count, std::uint64_t centralSize, std::uint64_t centralOffset);

}  // namespace korvel::system::zipfmt
