// Driver for bench/files: runs one file-manager operation the way its route does, on a folder
// taken as the account's home, or builds the data it is measured on. Paths after <home> are
// relative to it.
//   files_bench make-tree <folder> <megabytes>   a hosting-shaped tree of text files
//   files_bench make-flat <folder> <entries>     one folder of that many empty files
//   files_bench search <home> <root> <query>     content search; prints the hit count
//   files_bench zip|targz <home> <archive> <item>
//   files_bench unzip <home> <archive> <dest>
//   files_bench copy <home> <source> <dest>
//   files_bench list <home> <folder>             the listing answer; prints its length
// The data is deterministic, so runs on different days measure the same bytes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_random.h"
#include "common/fd_io.h"
#include "handlers/files_internal.h"
#include "system/account_files.h"
#include "system/file_archive.h"
#include "system/file_search.h"

namespace {

namespace fs = std::filesystem;

using korvel::bench::BenchRandom;

constexpr std::array<std::string_view, 32> kFilesBenchWords = {
    "function", "return",  "$this",      "array",   "foreach", "echo", "public", "static",
    "$post",    "$query",  "wp_cache",   "string",  "null",    "if",   "else",   "isset",
    "$value",   "=>",      "get_option", "class",   "private", "new",  "true",   "false",
    "$request", "sprintf", "esc_html",   "'title'", "(int)",   "$i++", "count(", "implode("};

// One text file of about `bytes`, PHP-looking lines; every 100,000th line holds the needle, so a
// search for it reads the whole tree with a few dozen hits.
std::string filesBenchText(BenchRandom& random, std::uint64_t bytes, std::uint64_t& lineCounter) {
  std::string text;
  text.reserve(bytes + 128);
  while (text.size() < bytes) {
    text.append(random.below(4) * 2, ' ');
    const std::uint64_t words = 3 + random.below(10);
    for (std::uint64_t w = 0; w < words; ++w) {
      text += kFilesBenchWords[random.below(kFilesBenchWords.size())];
      text += random.below(5) == 0 ? std::to_string(random.below(100000)) + " " : " ";
    }
    if (++lineCounter % 100000 == 0) text += "// KorvelNeedle marker";
    text += ";\n";
  }
  return text;
}

int makeTree(const fs::path& root, std::uint64_t megabytes) {
  BenchRandom random(7);
  const std::uint64_t total = megabytes << 20;
  std::uint64_t written = 0;
  std::uint64_t lines = 0;
  for (std::uint64_t index = 0; written < total; ++index) {
    const fs::path folder =
        root / ("site" + std::to_string(index / 2000)) / ("module" + std::to_string(index / 40 % 50));
    fs::create_directories(folder);
    // Mostly small files, some large, as in application trees.
    const std::uint64_t size = random.below(10) == 0 ? 64 * 1024 + random.below(400 * 1024) : 512 + random.below(16384);
    const std::string text = filesBenchText(random, size, lines);
    const fs::path file = folder / ("file" + std::to_string(index) + ".php");
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || !korvel::writeAll(fd, text)) return std::perror(file.c_str()), 1;
    ::close(fd);
    written += text.size();
  }
  return 0;
}

int makeFlat(const fs::path& folder, std::uint64_t entries) {
  fs::create_directories(folder);
  const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return std::perror(folder.c_str()), 1;
  for (std::uint64_t i = 0; i < entries; ++i) {
    const std::string name = "entry-" + std::to_string(i) + ".txt";
    const int fd = ::openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return std::perror(name.c_str()), 1;
    ::close(fd);
  }
  ::close(dirFd);
  return 0;
}

int failed(const korvel::Error& error) {
  std::fprintf(stderr, "files_bench: %s\n", error.message().c_str());
  return 1;
}

int runOperation(std::string_view op, const std::string& home, const std::vector<std::string>& args) {
  using namespace korvel::system;
  auto tree = HomeTree::open(home);
  if (!tree) return failed(tree.error());
  if (op == "search" && args.size() == 2) {
    auto hits = searchTree(*tree, args[0], args[1], false);
    if (!hits) return failed(hits.error());
    std::printf("%zu\n", hits->size());
    return 0;
  }
  if ((op == "zip" || op == "targz") && args.size() == 2) {
    const ArchiveFormat format = op == "zip" ? ArchiveFormat::Zip : ArchiveFormat::TarGzip;
    auto done = packFiles(*tree, format, args[0], "", {args[1]});
    return done ? 0 : failed(done.error());
  }
  if (op == "unzip" && args.size() == 2) {
    auto made = tree->makeDirs(args[1], 0755);
    if (!made) return failed(made.error());
    auto done = unzipArchive(*tree, args[0], args[1]);
    return done ? 0 : failed(done.error());
  }
  if (op == "copy" && args.size() == 2) {
    auto done = copyFolderIn(*tree, args[0], args[1]);
    return done ? 0 : failed(done.error());
  }
  if (op == "list" && args.size() == 1) {
    auto listing = listFolder(*tree, args[0]);
    if (!listing) return failed(listing.error());
    std::printf("%zu\n", korvel::handlers::listingJson(*listing).size());
    return 0;
  }
  std::fprintf(stderr, "files_bench: bad arguments for %s\n", std::string(op).c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: files_bench <operation> <folder> <argument>...\n");
    return 2;
  }
  const std::string_view op = argv[1];
  if (op == "make-tree") return makeTree(argv[2], std::stoull(argv[3]));
  if (op == "make-flat") return makeFlat(argv[2], std::stoull(argv[3]));
  return runOperation(op, argv[2], std::vector<std::string>(argv + 3, argv + argc));
}
