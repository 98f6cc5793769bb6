// Byte streams between the parts of the panel: a backup stream written to a file or an SFTP
// upload, an archive read from a download, a process's output. A reader hands out bytes until it
// reports the end; a writer takes them all or fails. Both are errors-as-values: an I/O failure is
// a Result, never an exception.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace korvel {

class ByteReader {
 public:
  ByteReader() = default;
  ByteReader(const ByteReader&) = delete;
  ByteReader& operator=(const ByteReader&) = delete;
  virtual ~ByteReader() = default;
  // Reads at most buffer.size() bytes into buffer; 0 only at the end of the stream (or for an
  // empty buffer). A short read does not mean the end.
  virtual Result<std::size_t> read(std::span<char> buffer) = 0;
  // A reader that holds its bytes in a buffer of its own can lend the next of them instead of
  // copying them out: lend hands out up to `most` (> 0) of them, valid until the next call on the
  // reader, and an empty view only at the end. The two ways of reading may be mixed.
  virtual bool canLend() const { return false; }
  virtual Result<std::span<const char>> lend(std::size_t most);
};

class ByteWriter {
 public:
  ByteWriter() = default;
  ByteWriter(const ByteWriter&) = delete;
  ByteWriter& operator=(const ByteWriter&) = delete;
  virtual ~ByteWriter() = default;
  // Writes every byte or fails.
  virtual Result<void> write(std::string_view bytes) = 0;
};

// Reads exactly buffer.size() bytes unless the stream ends first; the number read.
Result<std::size_t> readFull(ByteReader& reader, std::span<char> buffer);

// Copies the reader to its end into the writer; the number of bytes copied.
Result<std::uint64_t> copyStream(ByteWriter& to, ByteReader& from);

// A file descriptor the caller owns (not closed here).
class FdReader final : public ByteReader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  Result<std::size_t> read(std::span<char> buffer) override;

 private:
  int fd_;
};

class FdWriter final : public ByteWriter {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Result<void> write(std::string_view bytes) override;

 private:
  int fd_;
};

// Bytes held in memory.
class StringReader final : public ByteReader {
 public:
  explicit StringReader(std::string_view text) : text_(text) {}
  Result<std::size_t> read(std::span<char> buffer) override;

 private:
  std::string_view text_;
};

class StringWriter final : public ByteWriter {
 public:
  Result<void> write(std::string_view bytes) override {
    text_.append(bytes);
    return {};
  }
  const std::string& text() const { return text_; }
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

}  // namespace korvel
