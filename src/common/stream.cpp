/*
 * Moves bytes between readers and writers, where a read of zero bytes marks the end and the first
 * error leaves the loop through TRY. The stream helpers call read repeatedly because one call may
 * return less than asked for.
 */
#include "common/stream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <span>
#include <vector>

#include "common/fd_io.h"

namespace korvel {

Result<std::span<const char>> ByteReader::lend(std::size_t /*most*/) {
  return internal("this stream does not lend its bytes");
}

Result<std::size_t> readFull(ByteReader& reader, std::span<char> buffer) {
  std::size_t filled = 0;
  // The size is tested before each read, so an empty buffer causes none; 10 bytes arriving as 4, 4
  // and 2 take three reads.
  while (filled < buffer.size()) {
    const std::size_t n = TRY(reader.read(buffer.subspan(filled)));
    if (n == 0) break;
    filled += n;
  }
  return filled;
}

Result<std::uint64_t> copyStream(ByteWriter& to, ByteReader& from) {
  // Left uninitialised: only what a read filled is written on.
  constexpr std::size_t kCopyChunk = std::size_t{1} << 20;
  const auto storage = std::make_unique_for_overwrite<char[]>(kCopyChunk);
  const std::span<char> buffer(storage.get(), kCopyChunk);
  std::uint64_t total = 0;
  for (;;) {
    const std::size_t n = TRY(from.read(buffer));
    if (n == 0) return total;
    TRY_VOID(to.write(std::string_view(buffer.data(), n)));
    total += n;
  }
}

Result<std::size_t> FdReader::read(std::span<char> buffer) {
  for (;;) {
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    // A signal that arrives before any data is no failure, so the read is tried again.
    if (errno != EINTR) return failErrno("read");
  }
}

Result<void> FdWriter::write(std::string_view bytes) { return writeAll(fd_, bytes); }

Result<std::size_t> StringReader::read(std::span<char> buffer) {
  const std::size_t n = std::min(buffer.size(), text_.size());
  std::copy_n(text_.data(), n, buffer.data());
  // The shrinking view is the read position; once it is empty, n is 0 and reports the end.
  text_.remove_prefix(n);
  return n;
}

}  // namespace korvel
