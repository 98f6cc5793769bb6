// Driver for bench/wordpress: unpacks a release archive into a folder of a home the way the
// WordPress installer does (first path element dropped, every entry created beneath the opened
// home), in the caller's own identity.
//   wordpress_bench extract <home> <archive> <folder relative to home>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "system/account_files.h"
#include "system/wp_archive.h"

int main(int argc, char** argv) {
  using namespace korvel;
  if (argc != 5 || std::string(argv[1]) != "extract") {
    std::fprintf(stderr, "usage: wordpress_bench extract <home> <archive> <folder>\n");
    return 2;
  }
  auto tree = system::HomeTree::open(argv[2]);
  if (!tree) {
    std::fprintf(stderr, "%s\n", tree.error().message().c_str());
    return 1;
  }
  system::FileDescriptor archive(::open(argv[3], O_RDONLY | O_CLOEXEC));
  if (archive.get() < 0) {
    std::perror(argv[3]);
    return 1;
  }
  Result<void> done;
  if (auto folder = tree->makeDirs(argv[4], 0750); !folder) {
    done = std::unexpected(folder.error());
  } else {
    done = system::extractTarGzStrip1(archive.get(), folder->get(), tree->path() + "/" + argv[4]);
  }
  if (!done) {
    std::fprintf(stderr, "%s\n", done.error().message().c_str());
    return 1;
  }
  return 0;
}
