/*
 * Writes a zip archive strictly front to back into an output, so nothing already written is
 * revisited. Folders, links and ready-deflated data go in with one call each; an entry of unknown
 * size goes through beginDeflated, writeDeflated and endDeflated, and finish closes the archive.
 * Each entry puts its local header and data out at once, while its directory record waits in
 * memory, deflated in batches, until finish unpacks the records behind the last entry. All output
 * passes through emit, whose running offset supplies the header positions that the directory
 * needs.
 */
#include "backup/zip_stream.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <limits>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "system/zip_format.h"

namespace korvel::backup {
namespace {

// Tells readers that checksum and sizes follow the data in a descriptor, since the local header
// went out before they were known.
constexpr std::uint16_t kZipStreamDescriptorFlag = 0x0008;
// Directory records are packed once at least 65536 bytes have gathered, which keeps the
// uncompressed part in memory small.
constexpr std::size_t kZipStreamCentralBatch = std::size_t{1} << 16;

// MS-DOS time and date of an entry; 0 and 0 for one without a time stamp.
std::pair<std::uint16_t, std::uint16_t> zipStreamDosTime(const std::optional<std::int64_t>& mtime) {
  if (!mtime) return {0, 0};
  return system::zipfmt::dosTime(static_cast<time_t>(*mtime));
}

// The "UT" field's 32-bit seconds, when the entry has a time stamp that fits them.
std::optional<std::uint32_t> zipStreamUnixTime(const std::optional<std::int64_t>& mtime) {
  if (!mtime.has_value()) return std::nullopt;
  const std::int64_t seconds = mtime.value();
  // The field is a signed 32-bit count: 2147483647 still fits, while 2147483648 leaves the entry
  // with its DOS time only.
  if (seconds < std::numeric_limits<std::int32_t>::min() || seconds > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  // Going through int32 keeps the bit pattern of times before 1970: -1 becomes 0xFFFFFFFF.
  return static_cast<std::uint32_t>(static_cast<std::int32_t>(seconds));
}

Result<void> zipStreamCheckName(std::string_view name) {
  if (name.empty()) return badInput("empty name for a zip entry");
  // The header stores the name length in 16 bits, so 65535 bytes pass and 65536 are refused.
  if (name.size() > std::numeric_limits<std::uint16_t>::max()) {
    return badInput(fmt::format("name too long for a zip archive: {}...", name.substr(0, 64)));
  }
  return {};
}

}  // namespace

// What the local header and the directory record of one entry need. The name is only a view, so
// its owner must live until centralRecord has run.
struct ZipStreamWriter::Entry {
  std::string_view name;
  std::uint16_t method = system::zipfmt::kDeflated;
  std::uint16_t flags = 0;
  bool wideLocal = false;  // sizes in the local header's ZIP64 field
  std::optional<std::int64_t> mtime;
  std::uint32_t externalAttributes = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressed = 0;
  std::uint64_t size = 0;
  // Must be taken from offset_ before localHeader runs, because writing the header moves the
  // offset on.
  std::uint64_t headerOffset = 0;
};

Result<void> ZipStreamWriter::emit(std::string_view bytes) {
  TRY_VOID(out_.write(bytes));
  // Counted only after a successful write, so the offset matches the bytes the output accepted.
  offset_ += bytes.size();
  return {};
}

Result<void> ZipStreamWriter::localHeader(const Entry& entry) {
  const std::optional<std::uint32_t> unixTime = zipStreamUnixTime(entry.mtime);
  // Each extra field has a 4-byte head: 4 + 16 for ZIP64 and 4 + 5 for the time, so an entry with
  // both declares 29 bytes. These numbers must match what is appended below.
  const std::size_t extra = (entry.wideLocal ? 20 : 0) + (unixTime ? 9 : 0);
  const auto [dosTime, dosDate] = zipStreamDosTime(entry.mtime);
  std::string& h = header_;
  h.clear();
  system::zipfmt::put32(h, 0x04034b50U);
  system::zipfmt::put16(h, entry.wideLocal ? system::zipfmt::kVersion64 : system::zipfmt::kVersion);
  system::zipfmt::put16(h, entry.flags);
  system::zipfmt::put16(h, entry.method);
  system::zipfmt::put16(h, dosTime);
  system::zipfmt::put16(h, dosDate);
  system::zipfmt::put32(h, entry.crc);
  // In a wide entry both 32-bit sizes hold the marker that sends readers to the ZIP64 field.
  system::zipfmt::put32(h, entry.wideLocal ? system::zipfmt::kMax32 : static_cast<std::uint32_t>(entry.compressed));
  system::zipfmt::put32(h, entry.wideLocal ? system::zipfmt::kMax32 : static_cast<std::uint32_t>(entry.size));
  system::zipfmt::put16(h, static_cast<std::uint32_t>(entry.name.size()));
  system::zipfmt::put16(h, static_cast<std::uint32_t>(extra));
  h += entry.name;
  if (entry.wideLocal) {
    system::zipfmt::put16(h, system::zipfmt::kExtraZip64);
    system::zipfmt::put16(h, 16);
    // The ZIP64 field puts the unpacked size first, the reverse of the 32-bit fields above.
    system::zipfmt::put64(h, entry.size);
    system::zipfmt::put64(h, entry.compressed);
  }
  if (unixTime) {
    system::zipfmt::put16(h, system::zipfmt::kExtraTime);
    system::zipfmt::put16(h, 5);
    h += '\x01';  // modification time present
    system::zipfmt::put32(h, *unixTime);
  }
  return emit(h);
}

Result<void> ZipStreamWriter::centralRecord(const Entry& entry) {
  const auto [dosTime, dosDate] = zipStreamDosTime(entry.mtime);
  system::zipfmt::appendCentralRecord(central_, {.flags = entry.flags,
                                                 .method = entry.method,
                                                 .dosTime = dosTime,
                                                 .dosDate = dosDate,
                                                 .crc = entry.crc,
                                                 .compressed = entry.compressed,
                                                 .size = entry.size,
                                                 .name = entry.name,
                                                 .externalAttributes = entry.externalAttributes,
                                                 .headerOffset = entry.headerOffset,
                                                 .wideLocal = entry.wideLocal,
                                                 .unixTime = zipStreamUnixTime(entry.mtime)});
  ++count_;
  if (central_.size() >= kZipStreamCentralBatch) return packCentral(false);
  return {};
}

// Feeds the gathered records to one deflate stream that spans all batches; only the call with last
// set ends it. An archive without entries still gets a valid empty stream this way.
Result<void> ZipStreamWriter::packCentral(bool last) {
  if (!packer_) {
    // Kept on the heap because zlib's state points back at its z_stream, which therefore must not
    // move.
    auto* stream = new z_stream{};
    // Level 1 favours speed; -15 selects raw deflate without a header and must match the inflater
    // in emitCentral.
    if (::deflateInit2(stream, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      delete stream;
      return internal("cannot start the deflate compressor");
    }
    packer_ = std::shared_ptr<z_stream>(stream, [](z_stream* z) {
      ::deflateEnd(z);
      delete z;
    });
  }
  // Counts unpacked bytes, the directory size that finish reports in the end records.
  centralBytes_ += central_.size();
  z_stream& z = *packer_;
  z.next_in = reinterpret_cast<Bytef*>(central_.data());
  z.avail_in = static_cast<uInt>(central_.size());
  std::array<unsigned char, 1U << 16U> out{};
  for (;;) {
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = ::deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
    // Z_BUF_ERROR only means no progress was possible, as when the previous round took all input
    // and exactly filled the buffer.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return internal("packing the zip directory failed");
    centralPacked_.append(reinterpret_cast<const char*>(out.data()), out.size() - z.avail_out);
    // A middle batch is done when its input is used up and output space is left over; the last one
    // must run until the stream ends.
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
  // Releases the inflater on every way out, including a failed write.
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
  // Swapping with an empty string gives the memory back, which clear() would not.
  std::string().swap(centralPacked_);
  return {};
}

Result<void> ZipStreamWriter::addFolder(const ZipEntryInfo& info) {
  // An entry started while another is open would land in the middle of that one's data.
  if (finished_ || open_) return internal("zip writer is not ready for an entry");
  TRY_VOID(zipStreamCheckName(info.name));
  Entry entry;
  entry.name = info.name;
  entry.method = system::zipfmt::kStored;
  entry.mtime = info.mtime;
  // Unix type and permissions sit in the upper 16 bits, the DOS attributes in the lower: mode 0755
  // gives 040755, or 0x41ED, above the folder flag.
  entry.externalAttributes = ((S_IFDIR | (info.mode & 07777U)) << 16U) | system::zipfmt::kDosFolder;
  entry.headerOffset = offset_;
  TRY_VOID(localHeader(entry));
  return centralRecord(entry);
}

Result<void> ZipStreamWriter::addLink(const ZipEntryInfo& info, std::string_view target) {
  if (finished_ || open_) return internal("zip writer is not ready for an entry");
  TRY_VOID(zipStreamCheckName(info.name));
  // Links always use the narrow header, so the target's length has to fit 32 bits.
  if (target.empty() || target.size() >= system::zipfmt::kMax32) return badInput("invalid link target");
  Entry entry;
  entry.name = info.name;
  entry.method = system::zipfmt::kStored;
  entry.mtime = info.mtime;
  // A link gets fixed 0777 permissions; info.mode is not used.
  entry.externalAttributes = static_cast<std::uint32_t>(S_IFLNK | 0777U) << 16U;
  entry.crc = static_cast<std::uint32_t>(
      ::crc32_z(::crc32_z(0, nullptr, 0), reinterpret_cast<const Bytef*>(target.data()), target.size()));
  entry.size = target.size();
  entry.compressed = target.size();
  entry.headerOffset = offset_;
  TRY_VOID(localHeader(entry));
  TRY_VOID(emit(target));
  return centralRecord(entry);
}

// The checksum and size describe the unpacked content, while the compressed size comes from the
// data handed in.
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
  // Reaching kMax32 already counts as wide, because that value is the marker in the 32-bit fields.
  entry.wideLocal = size >= system::zipfmt::kMax32 || entry.compressed >= system::zipfmt::kMax32;
  entry.headerOffset = offset_;
  TRY_VOID(localHeader(entry));
  TRY_VOID(emit(deflated));
  return centralRecord(entry);
}

// The caller must choose wide beforehand: the header leaves here with zero checksum and sizes, and
// its layout cannot change later.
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
  // Closed before the checks, so a failure below does not leave the entry open.
  open_.reset();
  // A narrow header has no ZIP64 field and is already written, so an entry that outgrew it can
  // only be refused.
  if (!open.wide && (size >= system::zipfmt::kMax32 || open.compressed >= system::zipfmt::kMax32)) {
    return internal(fmt::format("{} grew past the zip entry limit while being packed", open.name));
  }
  std::string& d = header_;
  d.clear();
  system::zipfmt::put32(d, 0x08074b50U);
  system::zipfmt::put32(d, crc);
  // The descriptor's width follows the header's: 24 bytes when wide, 16 otherwise, with the
  // compressed size first in both.
  if (open.wide) {
    system::zipfmt::put64(d, open.compressed);
    system::zipfmt::put64(d, size);
  } else {
    system::zipfmt::put32(d, static_cast<std::uint32_t>(open.compressed));
    system::zipfmt::put32(d, static_cast<std::uint32_t>(size));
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
  // Set before writing, so a finish that fails midway cannot be repeated and no entry can follow.
  finished_ = true;
  // Read before emitCentral moves the offset past the directory.
  const std::uint64_t centralOffset = offset_;
  TRY_VOID(emitCentral());
  // Complete only after emitCentral, whose last packing step adds the remaining records to the
  // count.
  const std::uint64_t centralSize = centralBytes_;
  const std::string tail = system::zipfmt::endRecords(count_, centralSize, centralOffset);
  return emit(tail);
}

}  // namespace korvel::backup
