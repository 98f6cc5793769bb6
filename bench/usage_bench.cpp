// Driver for bench/usage: runs one usage measurement, or builds the data it is measured on.
//   usage_bench disk <folder>                 DiskUsageBytes, printed
//   usage_bench log <file>                    AccessLogBytes, printed
//   usage_bench make-tree <folder> <files>    a hosting-shaped tree of small files
//   usage_bench make-log <file> <bytes>       a "combined" access log of about that size
// The data is deterministic, so runs on different days measure the same bytes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "bench/bench_random.h"
#include "common/fd_io.h"
#include "system/usage.h"

namespace {

namespace fs = std::filesystem;

using korvel::bench::BenchRandom;

// Sites of a hosting account: folders of a hundred files, a hundred folders to a group. Files are
// sized without writing their bytes (the walk reads sizes only); one in fifty is a symbolic link
// and one in a hundred a second hard link of its neighbour, as in unpacked application trees.
int makeTree(const fs::path& root, std::uint64_t files) {
  constexpr std::uint64_t kPerFolder = 100;
  constexpr std::uint64_t kPerGroup = 100;
  BenchRandom random(42);
  for (std::uint64_t made = 0; made < files;) {
    const std::uint64_t folderIndex = made / kPerFolder;
    const fs::path folder =
        root / ("site" + std::to_string(folderIndex / kPerGroup)) / ("dir" + std::to_string(folderIndex % kPerGroup));
    fs::create_directories(folder);
    const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return std::perror(folder.c_str()), 1;
    for (std::uint64_t i = 0; i < kPerFolder && made < files; ++i, ++made) {
      const std::string name = "file" + std::to_string(i) + ".php";
      if (i % 50 == 49) {
        if (::symlinkat("file0.php", dirFd, name.c_str()) != 0) return std::perror(name.c_str()), 1;
        continue;
      }
      if (i % 100 == 98) {
        if (::linkat(dirFd, "file1.php", dirFd, name.c_str(), 0) != 0) return std::perror(name.c_str()), 1;
        continue;
      }
      const int fd = ::openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(random.below(8192))) != 0) {
        return std::perror(name.c_str()), 1;
      }
      ::close(fd);
    }
    ::close(dirFd);
  }
  return 0;
}

// Lines like the site files write, with a few that a naive field count gets wrong.
int makeLog(const fs::path& path, std::uint64_t bytes) {
  static constexpr std::string_view kAgents[] = {
      "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36",
      "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 Mobile/15E148",
      "curl/7.88.1",
      "Googlebot/2.1 (+http://www.google.com/bot.html)",
  };
  static constexpr std::string_view kPaths[] = {"/",
                                                "/index.php",
                                                "/wp-login.php",
                                                "/static/app.js",
                                                "/images/logo.png",
                                                "/blog/2024/01/a-post-title/",
                                                "/api/items?page=2",
                                                "/search?q=two words \\\"quoted\\\""};
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::perror(path.c_str()), 1;
  BenchRandom random(7);
  std::string block;
  std::uint64_t written = 0;
  char line[1024];
  while (written < bytes) {
    block.clear();
    while (block.size() < (1U << 20U)) {
      const std::uint64_t r = random.next();
      const std::string_view p = kPaths[r % std::size(kPaths)];
      const std::string_view agent = kAgents[(r >> 8U) % std::size(kAgents)];
      const bool dash = (r >> 16U) % 20 == 0;
      const std::uint64_t sent = (r >> 24U) % 200000;
      const int n = std::snprintf(
          line, sizeof line,
          "198.51.%u.%u - - [10/Oct/2024:13:%02u:%02u +0000] \"GET %.*s HTTP/1.1\" %u %s \"-\" \"%.*s\"\n",
          static_cast<unsigned>((r >> 32U) % 256), static_cast<unsigned>((r >> 40U) % 256),
          static_cast<unsigned>((r >> 48U) % 60), static_cast<unsigned>((r >> 54U) % 60), static_cast<int>(p.size()),
          p.data(), dash ? 304U : 200U, dash ? "-" : std::to_string(sent).c_str(), static_cast<int>(agent.size()),
          agent.data());
      block.append(line, static_cast<std::size_t>(n));
    }
    if (!korvel::writeAll(fd, block)) return std::perror(path.c_str()), 1;
    written += block.size();
  }
  return ::close(fd) == 0 ? 0 : 1;
}

int usage(const char* self) {
  std::fprintf(stderr, "usage: %s disk <folder> | log <file> | make-tree <folder> <files> | make-log <file> <bytes>\n",
               self);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage(argv[0]);
  const std::string_view what = argv[1];
  if (what == "disk" && argc == 3) {
    std::printf("%llu\n", static_cast<unsigned long long>(korvel::system::DiskUsageBytes(argv[2])));
    return 0;
  }
  if (what == "log" && argc == 3) {
    std::printf("%llu\n", static_cast<unsigned long long>(korvel::system::AccessLogBytes(argv[2])));
    return 0;
  }
  if (what == "make-tree" && argc == 4) return makeTree(argv[2], std::strtoull(argv[3], nullptr, 10));
  if (what == "make-log" && argc == 4) return makeLog(argv[2], std::strtoull(argv[3], nullptr, 10));
  return usage(argv[0]);
}
