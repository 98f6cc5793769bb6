#include "system/zip_writer.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <tuple>

#include <fmt/format.h>

#include "common/fd_io.h"
#include "system/account_files.h"
#include "system/zip_format.h"

namespace korvel::system {
namespace {

constexpr std::size_t kZipOutBuffer = std::size_t{1} << 20;
constexpr std::size_t kZipInBuffer = std::size_t{1} << 18;
constexpr int kZipLevel = 6;
// A file this large gets ZIP64 sizes in its local header before its data is written: deflate
// can grow data that does not compress by a few bytes per 16 KiB block, far less than the margin.
constexpr std::uint64_t kZipLargeEntry = 0xFF000000ULL;
constexpr std::uint16_t kZipExtraUnix = 0x7875;  // "ux": owner and group
constexpr std::size_t kZipLocalFixed = 30;

void zipPut16(unsigned char*& at, std::uint32_t value) {
  at[0] = static_cast<unsigned char>(value & 0xFFU);
  at[1] = static_cast<unsigned char>((value >> 8U) & 0xFFU);
  at += 2;
}
void zipPut32(unsigned char*& at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) *at++ = static_cast<unsigned char>((value >> (8U * static_cast<unsigned>(i))) & 0xFFU);
}
void zipPut64(unsigned char*& at, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) *at++ = static_cast<unsigned char>((value >> (8U * static_cast<unsigned>(i))) & 0xFFU);
}

}  // namespace

struct ZipWriter::Entry {
  std::string_view name;
  std::uint16_t method = zipfmt::kDeflated;
  // Names are stored as the bytes on disk without the UTF-8 flag: the panel's own extraction
  // (libarchive in the service's C locale) cannot take flagged names it cannot convert.
  std::uint16_t flags = 0;
  bool zip64 = false;  // sizes in the local header's ZIP64 field
  std::uint16_t dosTime = 0;
  std::uint16_t dosDate = 0;
  std::uint32_t externalAttributes = 0;
  std::int64_t mtime = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressed = 0;
  std::uint64_t size = 0;
  std::uint64_t headerOffset = 0;

  bool hasTime() const {
    return mtime >= std::numeric_limits<std::int32_t>::min() && mtime <= std::numeric_limits<std::int32_t>::max();
  }
  std::uint16_t version() const { return zip64 ? zipfmt::kVersion64 : zipfmt::kVersion; }
};

ZipWriter::ZipWriter(int fd) : fd_(fd), out_(kZipOutBuffer), in_(kZipInBuffer) {}

ZipWriter::~ZipWriter() {
  if (streamReady_) ::deflateEnd(&stream_);
}

Result<void> ZipWriter::flush() {
  if (used_ == 0) return {};
  auto written = writeAll(fd_, std::string_view(reinterpret_cast<const char*>(out_.data()), used_));
  if (!written) return std::unexpected(Error::wrap("write archive", written.error()));
  flushed_ += used_;
  used_ = 0;
  return {};
}

Result<void> ZipWriter::ensure(std::size_t bytes) {
  if (used_ + bytes <= out_.size()) return {};
  TRY_VOID(flush());
  if (bytes > out_.size()) out_.resize(bytes);
  return {};
}

// A header is written whole into the buffer and a flush writes the whole buffer, so a patched
// range is either entirely still buffered or entirely in the file.
Result<void> ZipWriter::patch(std::uint64_t offset, const unsigned char* bytes, std::size_t size) {
  if (offset >= flushed_) {
    std::memcpy(out_.data() + (offset - flushed_), bytes, size);
    return {};
  }
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(fd_, bytes + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return failErrno("write archive");
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<std::uint64_t> ZipWriter::localHeader(const Entry& entry) {
  const std::size_t extra = (entry.zip64 ? 20 : 0) + (entry.hasTime() ? 9 : 0) + 15;
  TRY_VOID(ensure(kZipLocalFixed + entry.name.size() + extra));
  const std::uint64_t at = offset();
  unsigned char* p = out_.data() + used_;
  zipPut32(p, 0x04034b50U);
  zipPut16(p, entry.version());
  zipPut16(p, entry.flags);
  zipPut16(p, entry.method);
  zipPut16(p, entry.dosTime);
  zipPut16(p, entry.dosDate);
  zipPut32(p, entry.crc);
  zipPut32(p, entry.zip64 ? zipfmt::kMax32 : static_cast<std::uint32_t>(entry.compressed));
  zipPut32(p, entry.zip64 ? zipfmt::kMax32 : static_cast<std::uint32_t>(entry.size));
  zipPut16(p, static_cast<std::uint32_t>(entry.name.size()));
  zipPut16(p, static_cast<std::uint32_t>(extra));
  std::memcpy(p, entry.name.data(), entry.name.size());
  p += entry.name.size();
  // The ZIP64 field comes first, at a fixed place for patchHeader.
  if (entry.zip64) {
    zipPut16(p, zipfmt::kExtraZip64);
    zipPut16(p, 16);
    zipPut64(p, entry.size);
    zipPut64(p, entry.compressed);
  }
  if (entry.hasTime()) {
    zipPut16(p, zipfmt::kExtraTime);
    zipPut16(p, 5);
    *p++ = 1;  // modification time present
    zipPut32(p, static_cast<std::uint32_t>(static_cast<std::int32_t>(entry.mtime)));
  }
  zipPut16(p, kZipExtraUnix);
  zipPut16(p, 11);
  *p++ = 1;  // version
  *p++ = 4;
  zipPut32(p, entry.uid);
  *p++ = 4;
  zipPut32(p, entry.gid);
  used_ = static_cast<std::size_t>(p - out_.data());
  return at;
}

Result<void> ZipWriter::patchHeader(const Entry& entry, std::uint64_t headerOffset) {
  std::array<unsigned char, 12> sizes{};
  unsigned char* p = sizes.data();
  zipPut32(p, entry.crc);
  if (entry.zip64) {
    TRY_VOID(patch(headerOffset + 14, sizes.data(), 4));
    std::array<unsigned char, 16> wide{};
    p = wide.data();
    zipPut64(p, entry.size);
    zipPut64(p, entry.compressed);
    return patch(headerOffset + kZipLocalFixed + entry.name.size() + 4, wide.data(), wide.size());
  }
  zipPut32(p, static_cast<std::uint32_t>(entry.compressed));
  zipPut32(p, static_cast<std::uint32_t>(entry.size));
  return patch(headerOffset + 14, sizes.data(), sizes.size());
}

void ZipWriter::centralRecord(const Entry& entry) {
  // The owner field (15 bytes) follows the fields the shared record writes.
  constexpr std::size_t kOwnerField = 15;
  zipfmt::appendCentralRecord(central_,
                              {.version = entry.version(),
                               .flags = entry.flags,
                               .method = entry.method,
                               .dosTime = entry.dosTime,
                               .dosDate = entry.dosDate,
                               .crc = entry.crc,
                               .compressed = entry.compressed,
                               .size = entry.size,
                               .name = entry.name,
                               .externalAttributes = entry.externalAttributes,
                               .headerOffset = entry.headerOffset,
                               .wideLocal = entry.zip64,
                               .unixTime = entry.hasTime() ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(
                                                                 static_cast<std::int32_t>(entry.mtime)))
                                                           : std::nullopt},
                              kOwnerField);
  std::string& c = central_;
  zipfmt::put16(c, kZipExtraUnix);
  zipfmt::put16(c, 11);
  c += '\x01';
  c += '\x04';
  zipfmt::put32(c, entry.uid);
  c += '\x04';
  zipfmt::put32(c, entry.gid);
  ++count_;
}

namespace {

Result<void> zipCheckName(std::string_view name) {
  if (name.size() > std::numeric_limits<std::uint16_t>::max()) {
    return badInput(fmt::format("name too long for a zip archive: {}...", name.substr(0, 64)));
  }
  return {};
}

}  // namespace

Result<void> ZipWriter::addFolder(std::string_view name, const struct stat& info) {
  TRY_VOID(zipCheckName(name));
  Entry entry;
  entry.name = name;
  entry.method = zipfmt::kStored;
  std::tie(entry.dosTime, entry.dosDate) = zipfmt::dosTime(info.st_mtim.tv_sec);
  entry.externalAttributes = ((S_IFDIR | (info.st_mode & 07777U)) << 16U) | zipfmt::kDosFolder;
  entry.mtime = info.st_mtim.tv_sec;
  entry.uid = info.st_uid;
  entry.gid = info.st_gid;
  entry.headerOffset = TRY(localHeader(entry));
  centralRecord(entry);
  return {};
}

Result<void> ZipWriter::addFile(std::string_view name, const struct stat& info, int fileFd, std::string_view shown) {
  TRY_VOID(zipCheckName(name));
  const auto limit = static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0));
  Entry entry;
  entry.name = name;
  entry.zip64 = limit >= kZipLargeEntry;
  std::tie(entry.dosTime, entry.dosDate) = zipfmt::dosTime(info.st_mtim.tv_sec);
  entry.externalAttributes = (S_IFREG | (info.st_mode & 07777U)) << 16U;
  entry.mtime = info.st_mtim.tv_sec;
  entry.uid = info.st_uid;
  entry.gid = info.st_gid;
  entry.headerOffset = TRY(localHeader(entry));
  TRY_VOID(deflateFile(entry, fileFd, shown, limit));
  if (!entry.zip64 && (entry.size >= zipfmt::kMax32 || entry.compressed >= zipfmt::kMax32)) {
    return internal(fmt::format("{} grew past the zip entry limit while being packed", shown));
  }
  TRY_VOID(patchHeader(entry, entry.headerOffset));
  centralRecord(entry);
  return {};
}

Result<void> ZipWriter::deflateFile(Entry& entry, int fileFd, std::string_view shown, std::uint64_t limit) {
  if (!streamReady_) {
    if (::deflateInit2(&stream_, kZipLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      return internal("cannot start the deflate compressor");
    }
    streamReady_ = true;
  } else if (::deflateReset(&stream_) != Z_OK) {
    return internal("cannot reset the deflate compressor");
  }
  const std::uint64_t start = offset();
  uLong crc = ::crc32_z(0, nullptr, 0);
  auto run = [&](int mode) -> Result<void> {
    for (;;) {
      if (used_ == out_.size()) TRY_VOID(flush());
      stream_.next_out = out_.data() + used_;
      stream_.avail_out = static_cast<uInt>(out_.size() - used_);
      const int rc = ::deflate(&stream_, mode);
      used_ = out_.size() - stream_.avail_out;
      if (rc == Z_STREAM_END) return {};
      if (rc != Z_OK && rc != Z_BUF_ERROR) return internal(fmt::format("deflate {}: error {}", shown, rc));
      // Done with this input once it is consumed and the output had room left.
      if (mode == Z_NO_FLUSH && stream_.avail_in == 0 && stream_.avail_out != 0) return {};
    }
  };
  std::uint64_t left = limit;
  while (left > 0) {
    const ssize_t n = ::read(fileFd, in_.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, in_.size())));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(homeFileError("read", shown, errno));
    }
    if (n == 0) break;  // shrank meanwhile: stored as read
    const auto got = static_cast<std::size_t>(n);
    crc = ::crc32_z(crc, in_.data(), got);
    stream_.next_in = in_.data();
    stream_.avail_in = static_cast<uInt>(got);
    TRY_VOID(run(Z_NO_FLUSH));
    entry.size += got;
    left -= got;
  }
  stream_.next_in = nullptr;
  stream_.avail_in = 0;
  TRY_VOID(run(Z_FINISH));
  entry.crc = static_cast<std::uint32_t>(crc);
  entry.compressed = offset() - start;
  return {};
}

Result<void> ZipWriter::finish() {
  const std::uint64_t centralOffset = offset();
  const std::uint64_t centralSize = central_.size();
  std::size_t done = 0;
  while (done < central_.size()) {
    if (used_ == out_.size()) TRY_VOID(flush());
    const std::size_t take = std::min(out_.size() - used_, central_.size() - done);
    std::memcpy(out_.data() + used_, central_.data() + done, take);
    used_ += take;
    done += take;
  }
  const std::string tail = zipfmt::endRecords(count_, centralSize, centralOffset);
  TRY_VOID(ensure(tail.size()));
  std::memcpy(out_.data() + used_, tail.data(), tail.size());
  used_ += tail.size();
  return flush();
}

}  // namespace korvel::system
