// A zip writer for archives that go out as a stream (through a cipher, over a network): nothing is
// written twice and nothing is sought back to. An entry whose deflated data the caller has whole
// gets its sizes in the local header; one whose data arrives in pieces gets a data descriptor
// after its data. ZIP64 fields are written for entries, offsets and counts past the 32-bit
// fields, so entries over 4 GiB and archives of more than 65,535 entries read back whole.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/stream.h"

namespace korvel::backup {

// What the headers say about one entry.
struct ZipEntryInfo {
  std::string name;                   // "/"-separated; a folder's ends in "/"
  std::uint32_t mode = 0;             // st_mode: type and permission bits
  std::optional<std::int64_t> mtime;  // Unix seconds; nothing: no time stamp at all
};

class ZipStreamWriter {
 public:
  // out receives the archive; the writer does not own it.
  explicit ZipStreamWriter(ByteWriter& out) : out_(out) {}

  // A folder entry, stored.
  Result<void> addFolder(const ZipEntryInfo& info);
  // A symbolic link: stored, its data the link's target text, its type in the external
  // attributes (S_IFLNK with the Unix "made by"), as Info-ZIP and libarchive write and read them.
  Result<void> addLink(const ZipEntryInfo& info, std::string_view target);
  // A deflated entry whose data is given whole: crc and size are those of the uncompressed data.
  Result<void> addDeflated(const ZipEntryInfo& info, std::uint32_t crc, std::uint64_t size, std::string_view deflated);
  // A deflated entry written in pieces: begin, any number of writes, end with the checksum and
  // size of the uncompressed data. wide: the sizes may pass 4 GiB (ZIP64 in the local header
  // and an 8-byte data descriptor); an entry begun narrow that grows past that fails at end.
  Result<void> beginDeflated(const ZipEntryInfo& info, bool wide);
  Result<void> writeDeflated(std::string_view piece);
  Result<void> endDeflated(std::uint32_t crc, std::uint64_t size);
  // Writes the central directory and the end records. Nothing may be added after.
  Result<void> finish();

  std::uint64_t bytesWritten() const { return offset_; }
  std::uint64_t entries() const { return count_; }

 private:
  struct Entry;
  Result<void> emit(std::string_view bytes);
  Result<void> localHeader(const Entry& entry);
  Result<void> centralRecord(const Entry& entry);

  Result<void> packCentral(bool last);
  Result<void> emitCentral();

  ByteWriter& out_;
  std::uint64_t offset_ = 0;
  std::uint64_t count_ = 0;
  // The central directory waits for the end of the archive. Its records are kept deflated (they
  // shrink several times: names share their folders, fields repeat), so an account of a million
  // files costs a few megabytes here rather than a hundred.
  std::string central_;  // records not yet packed
  std::string centralPacked_;
  std::uint64_t centralBytes_ = 0;
  std::shared_ptr<z_stream> packer_;
  std::string header_;
  // The entry being written in pieces.
  struct Open {
    std::string name;
    std::uint32_t mode = 0;
    std::optional<std::int64_t> mtime;
    std::uint64_t headerOffset = 0;
    std::uint64_t compressed = 0;
    bool wide = false;
  };
  std::optional<Open> open_;
  bool finished_ = false;
};

}  // namespace korvel::backup
