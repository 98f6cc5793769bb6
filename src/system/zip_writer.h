// A streaming zip writer: entries are deflated (zlib, raw deflate) straight into a large output
// buffer, and each local header's checksum and sizes are filled in once its data is written (in
// the buffer while it is still there, by pwrite once flushed), so no data descriptors are needed.
// ZIP64 records are written for entries, offsets and counts past the 32-bit fields.
#pragma once

#include <sys/stat.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace korvel::system {

class ZipWriter {
 public:
  // fd: an empty regular file open for writing (not O_APPEND); the writer does not own it.
  explicit ZipWriter(int fd);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;
  ZipWriter(ZipWriter&&) = delete;
  ZipWriter& operator=(ZipWriter&&) = delete;

  // A folder entry; name ends in "/". The permission bits and modification time come from info.
  Result<void> addFolder(std::string_view name, const struct stat& info);
  // A file entry whose data is read from fileFd: at most info.st_size bytes (a file that shrinks
  // meanwhile is stored as read). shown names the file in errors.
  Result<void> addFile(std::string_view name, const struct stat& info, int fileFd, std::string_view shown);
  // Writes the central directory and the end records, and flushes. Nothing may be added after.
  Result<void> finish();

 private:
  struct Entry;
  Result<std::uint64_t> localHeader(const Entry& entry);
  Result<void> deflateFile(Entry& entry, int fileFd, std::string_view shown, std::uint64_t limit);
  Result<void> patchHeader(const Entry& entry, std::uint64_t headerOffset);
  void centralRecord(const Entry& entry);
  Result<void> ensure(std::size_t bytes);
  Result<void> flush();
  Result<void> patch(std::uint64_t offset, const unsigned char* bytes, std::size_t size);
  std::uint64_t offset() const { return flushed_ + used_; }

  int fd_;
  z_stream stream_{};
  bool streamReady_ = false;
  std::vector<unsigned char> out_;
  std::size_t used_ = 0;
  std::uint64_t flushed_ = 0;
  std::vector<unsigned char> in_;
  std::string central_;
  std::uint64_t count_ = 0;
};

}  // namespace korvel::system
