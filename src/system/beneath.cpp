/*
 * Opening and folder creation share one openat2 wrapper, which returns a raw descriptor or -1 with
 * errno. Folder creation tries the whole path first and only on ENOENT walks it from the root,
 * making each element and opening it as the base for the next. Failures are turned into errors
 * from errno, read before another call can change it.
 */
#include "system/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace korvel::system {
namespace {

// The kernel answers EAGAIN when a rename elsewhere raced the walk; asking again is enough.
constexpr int kBeneathRetries = 8;

}  // namespace

int openNoLinksBeneath(int rootFd, std::string_view rel, int flags, mode_t mode) {
  // openat2 answers ENOENT to an empty path, so the root itself is opened as ".".
  const std::string path = rel.empty() ? std::string(".") : std::string(rel);
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags) | O_CLOEXEC;
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 0;; ++attempt) {
    const long fd = ::syscall(SYS_openat2, rootFd, path.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // With the limit at 8, a walk that keeps answering EAGAIN is tried nine times in all.
    if (errno != EAGAIN || attempt >= kBeneathRetries) return -1;
  }
}

Error beneathError(std::string_view op, std::string_view shown, int err) {
  // EXDEV: a step that would leave the root ("..", an absolute name), refused like a link.
  if (err == ELOOP || err == EXDEV) {
    return Error(ErrorKind::Forbidden, fmt::format("{} {}: a symbolic link is in the way", op, shown));
  }
  return errnoError(op, shown, err);
}

Result<FileDescriptor> makeDirsNoLinksBeneath(int rootFd, std::string_view rel, mode_t mode, std::string_view shown,
                                              bool& created) {
  created = false;
  // Mostly the folder is there already: one call.
  if (FileDescriptor existing(openNoLinksBeneath(rootFd, rel, O_RDONLY | O_DIRECTORY)); existing) return existing;
  if (errno != ENOENT) return std::unexpected(beneathError("open", shown, errno));
  FileDescriptor current(openNoLinksBeneath(rootFd, "", O_RDONLY | O_DIRECTORY));
  if (!current) return std::unexpected(beneathError("open", shown, errno));
  std::size_t pos = 0;
  while (pos < rel.size()) {
    const std::size_t end = std::min(rel.find('/', pos), rel.size());
    const std::string element(rel.substr(pos, end - pos));
    // For "a/b" pos goes 0, 2, 4; 4 is past the size of 3 and ends the loop.
    pos = end + 1;
    if (element.empty() || element == ".") continue;
    if (::mkdirat(current.get(), element.c_str(), mode) == 0) {
      created = true;
    } else if (errno != EEXIST) {
      return std::unexpected(beneathError("mkdir", shown, errno));
    }
    // EEXIST above may mean a file or a link; this open refuses both, and ".." too, as it would
    // leave the current folder.
    FileDescriptor next(openNoLinksBeneath(current.get(), element, O_RDONLY | O_DIRECTORY));
    if (!next) return std::unexpected(beneathError("open", shown, errno));
    current = std::move(next);
  }
  return current;
}

}  // namespace korvel::system
