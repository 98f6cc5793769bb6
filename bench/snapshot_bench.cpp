// Driver of bench/snapshot: the snapshot repository's blob path on one thread, from memory into a
// store that keeps the sealed bytes in memory, so the figures are the engine's own limits (keyed
// hash, deflate, encryption; on reading: decryption, inflate, hash check) without a disk.
//
//   snapshot_bench make <file> <megabytes>     writes the hosting-shaped sample once
//   snapshot_bench seal <file> <blob bytes>    BlobID + PutBlobKnownID of the sample cut into blobs
//   snapshot_bench open <file> <blob bytes>    OpenBlob of those blobs, read to their end
//   snapshot_bench deflate <file> <isal|libdeflate>   level-1 deflate of the sample alone
//   snapshot_bench hash <file> <blob bytes>    BlobID alone
//
// Each measuring mode prints plaintext bytes per second.
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "common/stream.h"
#include "snapshot/repo.h"

namespace {

using korvel::ByteReader;
using korvel::ByteWriter;
using korvel::Result;
using korvel::snapshot::Store;
using korvel::snapshot::StoreEntry;

// Counts the bytes it is given and drops them, as a fast disk would take them.
class BenchCountingWriter final : public ByteWriter {
 public:
  Result<void> write(std::string_view bytes) override {
    written_ += bytes.size();
    return {};
  }
  std::uint64_t written() const { return written_; }

 private:
  std::uint64_t written_ = 0;
};

// Holds what is written when keep is set, for the reads that follow; otherwise only its names.
class BenchMemoryStore final : public Store {
 public:
  explicit BenchMemoryStore(bool keep) : keep_(keep) {}
  Result<void> Close() override { return {}; }
  bool Exists(std::string_view path) override { return files_.contains(std::string(path)); }
  Result<std::vector<StoreEntry>> List(std::string_view /*folder*/) override { return std::vector<StoreEntry>{}; }
  Result<std::unique_ptr<ByteReader>> Open(std::string_view path) override {
    const auto found = files_.find(std::string(path));
    if (found == files_.end()) return korvel::notFound("no such file");
    return std::unique_ptr<ByteReader>(std::make_unique<korvel::StringReader>(found->second));
  }
  Result<std::int64_t> Write(std::string_view path, const korvel::snapshot::StoreFill& fill,
                             korvel::snapshot::StorePublish /*publish*/) override {
    if (!keep_) {
      BenchCountingWriter out;
      TRY_VOID(fill(out));
      files_[std::string(path)];
      return static_cast<std::int64_t>(out.written());
    }
    korvel::StringWriter out;
    TRY_VOID(fill(out));
    const auto size = static_cast<std::int64_t>(out.text().size());
    files_[std::string(path)] = out.take();
    return size;
  }
  Result<void> Remove(std::string_view path) override {
    files_.erase(std::string(path));
    return {};
  }
  Result<void> RemoveAll(std::string_view /*path*/) override { return {}; }
  Result<void> Rename(std::string_view /*a*/, std::string_view /*b*/) override { return {}; }

 private:
  bool keep_;
  std::map<std::string, std::string, std::less<>> files_;
};

std::string benchReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::string text(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  return text;
}

// Hosting-shaped bytes: mostly PHP, HTML and SQL-like text with repetition, and one part in four
// incompressible (uploaded images and archives), in 64 KiB stretches.
int benchMake(const std::string& path, std::uint64_t megabytes) {
  static constexpr std::array<std::string_view, 8> kLines = {
      "<?php if ( ! defined( 'ABSPATH' ) ) { exit; } // Exit if accessed directly\n",
      "\t\t$output .= '<div class=\"widget-title\">' . esc_html( $instance['title'] ) . '</div>';\n",
      "INSERT INTO `wp_postmeta` VALUES (",
      "<li class=\"menu-item menu-item-type-post_type\"><a href=\"/category/",
      "function wp_get_attachment_image_src( $attachment_id, $size = 'thumbnail' ) {\n",
      "\", \"_edit_lock\", \"1687",
      "    return apply_filters( 'the_content', $content );\n",
      "body { font-family: -apple-system, BlinkMacSystemFont, sans-serif; margin: 0 }\n"};
  std::mt19937_64 random(42);
  std::ofstream out(path, std::ios::binary);
  std::string piece;
  const std::uint64_t total = megabytes << 20;
  for (std::uint64_t written = 0; written < total; written += piece.size()) {
    piece.clear();
    if (random() % 4 == 0) {
      for (int i = 0; i < 65536; ++i) piece.push_back(static_cast<char>(random()));
    } else {
      while (piece.size() < 65536) {
        piece += kLines[random() % kLines.size()];
        piece += std::to_string(random() % 100000);
        piece += random() % 3 == 0 ? "\n" : ", ";
      }
    }
    out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
  }
  return out ? 0 : 1;
}

std::vector<std::string_view> benchCut(std::string_view sample, std::size_t blobBytes) {
  std::vector<std::string_view> blobs;
  for (std::size_t at = 0; at < sample.size(); at += blobBytes) blobs.push_back(sample.substr(at, blobBytes));
  return blobs;
}

std::array<unsigned char, 32> benchKey() {
  std::array<unsigned char, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i * 7 + 3);
  return key;
}

// Seals every blob as the engine stores a file (id first, then the upload); with open, reads
// them all back afterwards and times that instead.
int benchSealOrOpen(const std::string& path, std::size_t blobBytes, bool open) {
  const std::string sample = benchReadFile(path);
  const std::vector<std::string_view> blobs = benchCut(sample, blobBytes);
  auto store = std::make_shared<BenchMemoryStore>(open);
  auto repo = korvel::snapshot::OpenRepo(store, benchKey(), "bench", "bench", true);
  if (!repo) return 1;
  std::vector<std::string> ids;
  ids.reserve(blobs.size());
  auto start = std::chrono::steady_clock::now();
  for (const std::string_view blob : blobs) {
    korvel::StringReader forId(blob);
    auto id = (*repo)->BlobID(forId);
    if (!id) return 1;
    korvel::StringReader body(blob);
    if (!(*repo)->PutBlobKnownID(id->first, body)) return 1;
    ids.push_back(id->first);
  }
  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  if (open) {
    std::vector<char> buffer(std::size_t{1} << 20);
    start = std::chrono::steady_clock::now();
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      auto reader = (*repo)->OpenBlob(ids[i], static_cast<std::int64_t>(blobs[i].size()));
      if (!reader) return 1;
      while (true) {
        auto got = (*reader)->read(buffer);
        if (!got) {
          std::fprintf(stderr, "snapshot_bench: %s\n", got.error().message().c_str());
          return 1;
        }
        if (*got == 0) break;
        total += *got;
      }
    }
    elapsed = std::chrono::steady_clock::now() - start;
    if (total != sample.size()) return 1;
  }
  std::printf("%.0f\n", static_cast<double>(sample.size()) / elapsed.count());
  return 0;
}

// The keyed hash alone (the blob id), the part of storing a file that is not sealing.
int benchHash(const std::string& path, std::size_t blobBytes) {
  const std::string sample = benchReadFile(path);
  auto repo = korvel::snapshot::OpenRepo(std::make_shared<BenchMemoryStore>(false), benchKey(), "bench", "bench", true);
  if (!repo) return 1;
  const auto start = std::chrono::steady_clock::now();
  for (const std::string_view blob : benchCut(sample, blobBytes)) {
    korvel::StringReader forId(blob);
    if (!(*repo)->BlobID(forId)) return 1;
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  std::printf("%.0f\n", static_cast<double>(sample.size()) / elapsed.count());
  return 0;
}

// Level-1 deflate alone, for the choice of library: ISA-L streaming over the whole sample, and
// libdeflate (whole-buffer only) in 1 MiB members.
int benchDeflate(const std::string& path, std::string_view library) {
  const std::string sample = benchReadFile(path);
  std::vector<std::uint8_t> out(sample.size() + sample.size() / 8 + (std::size_t{1} << 20));
  std::size_t compressed = 0;
  const auto start = std::chrono::steady_clock::now();
  if (library == "isal") {
    std::vector<std::uint8_t> level(ISAL_DEF_LVL1_DEFAULT);
    isal_zstream stream{};
    isal_deflate_init(&stream);
    stream.level = 1;
    stream.level_buf = level.data();
    stream.level_buf_size = static_cast<std::uint32_t>(level.size());
    stream.gzip_flag = IGZIP_GZIP;
    stream.end_of_stream = 1;
    stream.next_in = reinterpret_cast<std::uint8_t*>(const_cast<char*>(sample.data()));
    stream.avail_in = static_cast<std::uint32_t>(sample.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<std::uint32_t>(out.size());
    if (isal_deflate(&stream) != COMP_OK) return 1;
    compressed = stream.total_out;
  } else {
    libdeflate_compressor* compressor = libdeflate_alloc_compressor(1);
    const std::size_t member = std::size_t{1} << 20;
    for (std::size_t at = 0; at < sample.size(); at += member) {
      const std::size_t n = std::min(member, sample.size() - at);
      compressed += libdeflate_gzip_compress(compressor, sample.data() + at, n, out.data(), out.size());
    }
    libdeflate_free_compressor(compressor);
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  std::printf("%.0f %.4f\n", static_cast<double>(sample.size()) / elapsed.count(),
              static_cast<double>(compressed) / static_cast<double>(sample.size()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "make") return benchMake(args[1], std::strtoull(args[2].c_str(), nullptr, 10));
  if (args.size() == 3 && (args[0] == "seal" || args[0] == "open")) {
    return benchSealOrOpen(args[1], std::strtoull(args[2].c_str(), nullptr, 10), args[0] == "open");
  }
  if (args.size() == 3 && args[0] == "deflate") return benchDeflate(args[1], args[2]);
  if (args.size() == 3 && args[0] == "hash") return benchHash(args[1], std::strtoull(args[2].c_str(), nullptr, 10));
  std::fprintf(stderr,
               "usage: snapshot_bench make <file> <MB> | seal|open <file> <blob bytes> | deflate <file> "
               "isal|libdeflate\n");
  return 2;
}
