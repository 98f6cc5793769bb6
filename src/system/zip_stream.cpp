#include "system/zip_stream.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <limits>
#include <memory>
#include <utility>

#include <fmt/format.h>

namespace korvel::system {
namespace {

constexpr std::uint32_t kZipStreamMax32 = 0xFFFFFFFFU;
constexpr std::uint64_t kZipStreamMaxCount16 = 0xFFFFU;
constexpr std::uint16_t kZipStreamStored = 0;
constexpr std::uint16_t kZipStreamDeflated = 8;
constexpr std::uint16_t kZipStreamVersion = 20;
constexpr std::uint16_t kZipStreamVersion64 = 45;
constexpr std::uint16_t kZipStreamMadeByUnix = 3U << 8U;
constexpr std::uint16_t kZipStreamDescriptorFlag = 0x0008;
constexpr std::uint16_t kZipStreamExtraZip64 = 0x0001;
constexpr std::uint16_t kZipStreamExtraTime = 0x5455;  // "UT": modification time in Unix seconds
constexpr std::uint32_t kZipStreamDosFolder = 0x10;
constexpr std::size_t kZipStreamCentralBatch = std::size_t{1} << 16;

void zipStream16(std::string& out, std::uint32_t value) {
  out += static_cast<char>(value & 0xFFU);
  out += static_cast<char>((value >> 8U) & 0xFFU);
}
void zipStream32(std::string& out, std::uint32_t value) {
  for (unsigned i = 0; i < 4; ++i) out += static_cast<char>((value >> (8U * i)) & 0xFFU);
}
void zipStream64(std::string& out, std::uint64_t value) {
  for (unsigned i = 0; i < 8; ++i) out += static_cast<char>((value >> (8U * i)) & 0xFFU);
}
std::uint32_t zipStreamClamp32(std::uint64_t value) {
  return value >= kZipStreamMax32 ? kZipStreamMax32 : static_cast<std::uint32_t>(value);
}

// MS-DOS time and date in local time, clamped to the years the fields can hold; 0 and 0 for an
// entry without a time stamp.
std::pair<std::uint16_t, std::uint16_t> zipStreamDosTime(const std::optional<std::int64_t>& mtime) {
  if (!mtime) return {0, 0};
  const auto seconds = static_cast<time_t>(*mtime);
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

// The "UT" field's 32-bit seconds, when the entry has a time stamp that fits them.
std::optional<std::uint32_t> zipStreamUnixTime(const std::optional<std::int64_t>& mtime) {
  if (!mtime.has_value()) return std::nullopt;
  const std::int64_t seconds = mtime.value();
  if (seconds < std::numeric_limits<std::int32_t>::min() || seconds > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(static_cast<std::int32_t>(seconds));
}

Result<void> zipStreamCheckName(std::string_view name) {
  if (name.empty()) return badInput("empty name for a zip entry");
  if (name.size() > std::numeric_limits<std::uint16_t>::max()) {
    return badInput(fmt::format("name too long for a zip archive: {}...", name.substr(0, 64)));
  }
  return {};
}

}  // namespace

struct ZipStreamWriter::Entry {
  std::string_view name;
  std::uint16_t method = kZipStreamDeflated;
  std::uint16_t flags = 0;
  bool wideLocal = false;  // sizes in the local header's ZIP64 field
  std::optional<std::int64_t> mtime;
  std::uint32_t externalAttributes = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressed = 0;
  std::uint64_t size = 0;
  std::uint64_t headerOffset = 0;
};

Result<void> ZipStreamWriter::emit(std::string_view bytes) {
  TRY_VOID(out_.write(bytes));
  offset_ += bytes.size();
  return {};
}

Result<void> ZipStreamWriter::localHeader(const Entry& entry) {
  const std::optional<std::uint32_t> unixTime = zipStreamUnixTime(entry.mtime);
  const std::size_t extra = (entry.wideLocal ? 20 : 0) + (unixTime ? 9 : 0);
  const auto [dosTime, dosDate] = zipStreamDosTime(entry.mtime);
  std::string& h = header_;
  h.clear();
  zipStream32(h, 0x04034b50U);
  zipStream16(h, entry.wideLocal ? kZipStreamVersion64 : kZipStreamVersion);
  zipStream16(h, entry.flags);
  zipStream16(h, entry.method);
  zipStream16(h, dosTime);
  zipStream16(h, dosDate);
  zipStream32(h, entry.crc);
  zipStream32(h, entry.wideLocal ? kZipStreamMax32 : static_cast<std::uint32_t>(entry.compressed));
  zipStream32(h, entry.wideLocal ? kZipStreamMax32 : static_cast<std::uint32_t>(entry.size));
  zipStream16(h, static_cast<std::uint32_t>(entry.name.size()));
  zipStream16(h, static_cast<std::uint32_t>(extra));
  h += entry.name;
  if (entry.wideLocal) {
    zipStream16(h, kZipStreamExtraZip64);
    zipStream16(h, 16);
    zipStream64(h, entry.size);
    zipStream64(h, entry.compressed);
  }
  if (unixTime) {
    zipStream16(h, kZipStreamExtraTime);
    zipStream16(h, 5);
    h += '\x01';  // modification time present
    zipStream32(h, *unixTime);
  }
  return emit(h);
}

Result<void> ZipStreamWriter::centralRecord(const Entry& entry) {
  // Sizes go to the ZIP64 field when they overflow, and always when the local header used it,
  // so both headers agree.
  const bool wideSizes = entry.wideLocal || entry.size >= kZipStreamMax32 || entry.compressed >= kZipStreamMax32;
  const bool wideOffset = entry.headerOffset >= kZipStreamMax32;
  const std::size_t zip64Bytes = (wideSizes ? 16 : 0) + (wideOffset ? 8 : 0);
  const std::optional<std::uint32_t> unixTime = zipStreamUnixTime(entry.mtime);
  const std::size_t extra = (zip64Bytes > 0 ? 4 + zip64Bytes : 0) + (unixTime ? 9 : 0);
  const bool zip64 = zip64Bytes > 0;
  const auto [dosTime, dosDate] = zipStreamDosTime(entry.mtime);
  std::string& c = central_;
  zipStream32(c, 0x02014b50U);
  zipStream16(c, kZipStreamMadeByUnix | (zip64 ? kZipStreamVersion64 : kZipStreamVersion));
  zipStream16(c, zip64 ? kZipStreamVersion64 : kZipStreamVersion);
  zipStream16(c, entry.flags);
  zipStream16(c, entry.method);
  zipStream16(c, dosTime);
  zipStream16(c, dosDate);
  zipStream32(c, entry.crc);
  zipStream32(c, wideSizes ? kZipStreamMax32 : static_cast<std::uint32_t>(entry.compressed));
  zipStream32(c, wideSizes ? kZipStreamMax32 : static_cast<std::uint32_t>(entry.size));
  zipStream16(c, static_cast<std::uint32_t>(entry.name.size()));
  zipStream16(c, static_cast<std::uint32_t>(extra));
  zipStream16(c, 0);  // comment
  zipStream16(c, 0);  // disk
  zipStream16(c, 0);  // internal attributes
  zipStream32(c, entry.externalAttributes);
  zipStream32(c, wideOffset ? kZipStreamMax32 : static_cast<std::uint32_t>(entry.headerOffset));
  c += entry.name;
  if (zip64) {
    zipStream16(c, kZipStreamExtraZip64);
    zipStream16(c, static_cast<std::uint32_t>(zip64Bytes));
    if (wideSizes) {
      zipStream64(c, entry.size);
      zipStream64(c, entry.compressed);
    }
    if (wideOffset) zipStream64(c, entry.headerOffset);
  }
  if (unixTime) {
    zipStream16(c, kZipStreamExtraTime);
    zipStream16(c, 5);
    c += '\x01';
    zipStream32(c, *unixTime);
  }
  ++count_;
  if (central_.size() >= kZipStreamCentralBatch) return packCentral(false);
  return {};
}

Result<void> ZipStreamWriter::packCentral(bool last) {
  if (!packer_) {
    auto* stream = new z_stream{};
    if (::deflateInit2(stream, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      delete stream;
      return internal("cannot start the deflate compressor");
    }
    packer_ = std::shared_ptr<z_stream>(stream, [](z_stream* z) {
      ::deflateEnd(z);
      delete z;
    });
  }
  centralBytes_ += central_.size();
  z_stream& z = *packer_;
  z.next_in = reinterpret_cast<Bytef*>(central_.data());
  z.avail_in = static_cast<uInt>(central_.size());
  std::array<unsigned char, 1U << 16U> out{};
  for (;;) {
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = ::deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return internal("packing the zip directory failed");
    centralPacked_.append(reinterpret_cast<const char*>(out.data()), out.size() - z.avail_out);
    if (last ? rc == Z_STREAM_END : (z.avail_in == 0 && z.avail_out != 0)) break;
  }
  central_.clear();
  return {};
}

// Unpacks the central directory piece by piece into the archive.
Result<void> ZipStreamWriter::emitCentral() {
  TRY_VOID(packCentral(true));
  z_stream z{};
  if (::inflateInit2(&z, -15) != Z_OK) return internal("cannot start the inflater");
  const std::unique_ptr<z_stream, int (*)(z_stream*)> ender(&z, ::inflateEnd);
  z.next_in = reinterpret_cast<Bytef*>(centralPacked_.data());
  z.avail_in = static_cast<uInt>(centralPacked_.size());
  std::string out(std::size_t{1} << 16, '\0');
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = ::inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) return internal("unpacking the zip directory failed");
    TRY_VOID(emit(std::string_view(out.data(), out.size() - z.avail_out)));
    if (rc == Z_STREAM_END) break;
  }
  std::string().swap(centralPacked_);
  return {};
}

Result<void> ZipStreamWriter::addFolder(const ZipEntryInfo& info) {
  if (finished_ || open_) return internal("zip writer is not ready for an entry");
  TRY_VOID(zipStreamCheckName(info.name));
  Entry entry;
  entry.name = info.name;
  entry.method = kZipStreamStored;
  entry.mtime = info.mtime;
  entry.externalAttributes = ((S_IFDIR | (info.mode & 07777U)) << 16U) | kZipStreamDosFolder;
  entry.headerOffset = offset_;
  TRY_VOID(localHeader(entry));
  return centralRecord(entry);
}

Result<void> ZipStreamWriter::addDeflated(const ZipEntryInfo& info, std::uint32_t crc, std::uint64_t size,
                                          std::string_view deflated) {
  if (finished_ || open_) return internal("zip writer is not ready for an entry");
  TRY_VOID(zipStreamCheckName(info.name));
  Entry entry;
  entry.name = info.name;
  entry.mtime = info.mtime;
  entry.externalAttributes = (S_IFREG | (info.mode & 07777U)) << 16U;
  entry.crc = crc;
  entry.size = size;
  entry.compressed = deflated.size();
  entry.wideLocal = size >= kZipStreamMax32 || entry.compressed >= kZipStreamMax32;
  entry.headerOffset = offset_;
  TRY_VOID(localHeader(entry));
  TRY_VOID(emit(deflated));
  return centralRecord(entry);
}

Result<void> ZipStreamWriter::beginDeflated(const ZipEntryInfo& info, bool wide) {
  if (finished_ || open_) return internal("zip writer is not ready for an entry");
  TRY_VOID(zipStreamCheckName(info.name));
  Entry entry;
  entry.name = info.name;
  entry.mtime = info.mtime;
  entry.flags = kZipStreamDescriptorFlag;
  entry.wideLocal = wide;
  entry.headerOffset = offset_;
  TRY_VOID(localHeader(entry));
  open_ = Open{info.name, info.mode, info.mtime, entry.headerOffset, 0, wide};
  return {};
}

Result<void> ZipStreamWriter::writeDeflated(std::string_view piece) {
  if (!open_) return internal("no zip entry is open");
  TRY_VOID(emit(piece));
  open_->compressed += piece.size();
  return {};
}

Result<void> ZipStreamWriter::endDeflated(std::uint32_t crc, std::uint64_t size) {
  if (!open_) return internal("no zip entry is open");
  const Open open = std::move(*open_);
  open_.reset();
  if (!open.wide && (size >= kZipStreamMax32 || open.compressed >= kZipStreamMax32)) {
    return internal(fmt::format("{} grew past the zip entry limit while being packed", open.name));
  }
  std::string& d = header_;
  d.clear();
  zipStream32(d, 0x08074b50U);
  zipStream32(d, crc);
  if (open.wide) {
    zipStream64(d, open.compressed);
    zipStream64(d, size);
  } else {
    zipStream32(d, static_cast<std::uint32_t>(open.compressed));
    zipStream32(d, static_cast<std::uint32_t>(size));
  }
  TRY_VOID(emit(d));
  Entry entry;
  entry.name = open.name;
  entry.mtime = open.mtime;
  entry.flags = kZipStreamDescriptorFlag;
  entry.wideLocal = open.wide;
  entry.externalAttributes = (S_IFREG | (open.mode & 07777U)) << 16U;
  entry.crc = crc;
  entry.size = size;
  entry.compressed = open.compressed;
  entry.headerOffset = open.headerOffset;
  return centralRecord(entry);
}

Result<void> ZipStreamWriter::finish() {
  if (finished_ || open_) return internal("zip writer is not ready to finish");
  finished_ = true;
  const std::uint64_t centralOffset = offset_;
  TRY_VOID(emitCentral());
  const std::uint64_t centralSize = centralBytes_;
  std::string tail;
  const bool zip64 =
      count_ >= kZipStreamMaxCount16 || centralSize >= kZipStreamMax32 || centralOffset >= kZipStreamMax32;
  if (zip64) {
    const std::uint64_t recordOffset = centralOffset + centralSize;
    zipStream32(tail, 0x06064b50U);
    zipStream64(tail, 44);  // size of the rest of the record
    zipStream16(tail, kZipStreamMadeByUnix | kZipStreamVersion64);
    zipStream16(tail, kZipStreamVersion64);
    zipStream32(tail, 0);  // this disk
    zipStream32(tail, 0);  // disk of the central directory
    zipStream64(tail, count_);
    zipStream64(tail, count_);
    zipStream64(tail, centralSize);
    zipStream64(tail, centralOffset);
    zipStream32(tail, 0x07064b50U);
    zipStream32(tail, 0);
    zipStream64(tail, recordOffset);
    zipStream32(tail, 1);  // disks in all
  }
  zipStream32(tail, 0x06054b50U);
  zipStream16(tail, 0);
  zipStream16(tail, 0);
  zipStream16(tail, static_cast<std::uint32_t>(std::min(count_, kZipStreamMaxCount16)));
  zipStream16(tail, static_cast<std::uint32_t>(std::min(count_, kZipStreamMaxCount16)));
  zipStream32(tail, zipStreamClamp32(centralSize));
  zipStream32(tail, zipStreamClamp32(centralOffset));
  zipStream16(tail, 0);  // comment
  return emit(tail);
}

}  // namespace korvel::system
