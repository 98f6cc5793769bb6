// Driver of bench/stream: seals a given number of bytes from memory into a writer that only
// counts them, with EncryptStreamKey on one thread, and prints bytes per second of plaintext.
// The timing covers the stream alone, not the process start.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "backup/stream.h"
#include "common/stream.h"

namespace {

// Hands out the same 1 MiB of varied bytes over and over, as a read from /dev/shm would.
class RepeatingReader final : public korvel::ByteReader {
 public:
  explicit RepeatingReader(std::uint64_t total) : left_(total), pattern_(std::size_t{1} << 20) {
    for (std::size_t i = 0; i < pattern_.size(); ++i) pattern_[i] = static_cast<char>(i * 131 + (i >> 9));
  }
  korvel::Result<std::size_t> read(std::span<char> buffer) override {
    std::size_t given = 0;
    while (given < buffer.size() && left_ > 0) {
      const std::size_t offset = static_cast<std::size_t>(left_ % pattern_.size());
      std::size_t n = std::min(buffer.size() - given, pattern_.size() - offset);
      if (n > left_) n = static_cast<std::size_t>(left_);
      std::copy_n(pattern_.data() + offset, n, buffer.data() + given);
      given += n;
      left_ -= n;
    }
    return given;
  }

 private:
  std::uint64_t left_;
  std::vector<char> pattern_;
};

class CountingWriter final : public korvel::ByteWriter {
 public:
  korvel::Result<void> write(std::string_view bytes) override {
    written_ += bytes.size();
    return {};
  }
  std::uint64_t written() const { return written_; }

 private:
  std::uint64_t written_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: stream_bench <megabytes>\n");
    return 2;
  }
  const std::uint64_t total = std::strtoull(argv[1], nullptr, 10) << 20;
  std::array<unsigned char, korvel::backup::kBackupKeySize> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i);

  RepeatingReader reader(total);
  CountingWriter writer;
  const auto start = std::chrono::steady_clock::now();
  const auto sealed = korvel::backup::EncryptStreamKey(key, writer, reader);
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  if (!sealed) {
    std::fprintf(stderr, "stream_bench: %s\n", sealed.error().message().c_str());
    return 1;
  }
  if (writer.written() < total) return 1;
  std::printf("%.0f\n", static_cast<double>(total) / elapsed.count());
  return 0;
}
