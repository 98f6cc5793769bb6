// The disk walk behind DiskUsageBytes. An account owns everything below its home, so the tree is
// hostile: it may be a million files, a chain of folders deeper than any C stack, links pointing
// anywhere, or folders renamed while the walk runs. The walk therefore keeps its own stack, works
// relative to directory descriptors with every open refusing links, and holds a bounded number of
// descriptors, climbing back through ".." (and checking where it arrived) to folders it had to
// close on the way down.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

#include "system/usage.h"

namespace korvel::system {
namespace {

constexpr int kDirOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Folders of the current path whose descriptors stay open; deeper trees close the shallowest ones
// and climb back to them. Ordinary homes are far shallower, so they never pay for a climb.
constexpr std::size_t kWalkOpenDirs = 32;
// getdents64 buffer: large folders are listed in few calls.
constexpr std::size_t kWalkListBytes = std::size_t{64} * 1024;

std::uint64_t addSaturating(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

struct WalkFileID {
  dev_t dev;
  ino_t ino;
  friend bool operator==(const WalkFileID&, const WalkFileID&) = default;
};
struct WalkFileIDHash {
  std::size_t operator()(const WalkFileID& id) const noexcept {
    return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(id.ino) * 0x9E3779B97F4A7C15ULL ^
                                      static_cast<std::uint64_t>(id.dev));
  }
};

// A folder of the current path with subfolders left to visit. Their names (NUL-terminated) are the
// tail of the walk's name buffer from `begin`; `next` is the first one not yet visited.
struct PendingDir {
  int fd = -1;  // -1 while closed to bound the descriptors
  std::size_t begin = 0;
  std::size_t next = 0;
  // Levels between this folder and the one of the frame beneath it (1 for a direct subfolder):
  // a folder whose subfolders are all taken leaves the stack, so its last child climbs through it.
  unsigned gap = 0;
  // Identity recorded when the descriptor was closed, checked after climbing back.
  dev_t dev = 0;
  ino_t ino = 0;
  bool identified = false;
};

class TreeSizer {
 public:
  TreeSizer() : listing_(kWalkListBytes) {}
  TreeSizer(const TreeSizer&) = delete;
  TreeSizer& operator=(const TreeSizer&) = delete;
  ~TreeSizer() { abandon(); }

  std::uint64_t run(const std::string& folder);

 private:
  void list(int fd);
  void measure(int dirFd, const char* name);
  void pushFrame(int fd, std::size_t begin, unsigned gap);
  bool returnTo(int fromFd, unsigned gap);
  bool climb(PendingDir& frame, int fromFd, unsigned gap);
  int descend(unsigned& gap, bool& stop);
  void abandon();

  std::uint64_t total_ = 0;
  std::vector<char> listing_;
  std::string names_;
  std::vector<PendingDir> stack_;
  std::size_t closedFrames_ = 0;  // stack_[0, closedFrames_) have no descriptor
  std::unordered_set<WalkFileID, WalkFileIDHash> linked_;
};

std::uint64_t TreeSizer::run(const std::string& folder) {
  int fd = ::open(folder.c_str(), kDirOpenFlags);
  if (fd < 0) return 0;
  unsigned gap = 0;
  while (fd >= 0) {
    const std::size_t begin = names_.size();
    list(fd);
    if (names_.size() > begin) {
      pushFrame(fd, begin, gap);
    } else {
      const bool ok = returnTo(fd, gap);
      ::close(fd);
      if (!ok) break;
    }
    bool stop = false;
    fd = descend(gap, stop);
    if (stop) break;
  }
  abandon();
  return total_;
}

// Adds the sizes of the folder's entries that are not directories and appends the names of its
// subdirectories. A read error ends the listing with what was read so far.
void TreeSizer::list(int fd) {
  for (;;) {
    const ssize_t got = ::getdents64(fd, listing_.data(), listing_.size());
    if (got <= 0) return;
    for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
      const char* entry = listing_.data() + at;
      unsigned short length = 0;
      std::memcpy(&length, entry + offsetof(struct dirent64, d_reclen), sizeof length);
      const auto type = static_cast<unsigned char>(entry[offsetof(struct dirent64, d_type)]);
      const char* name = entry + offsetof(struct dirent64, d_name);
      at += length;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      if (type == DT_DIR) {
        names_.append(name, std::strlen(name) + 1);
      } else {
        measure(fd, name);
      }
    }
  }
}

void TreeSizer::measure(int dirFd, const char* name) {
  struct stat st {};
  if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT) != 0) return;
  if (S_ISDIR(st.st_mode)) {  // a file system without types in its listing, or a swap since
    names_.append(name, std::strlen(name) + 1);
    return;
  }
  if (st.st_nlink > 1 && !linked_.insert({st.st_dev, st.st_ino}).second) return;
  if (st.st_size > 0) total_ = addSaturating(total_, static_cast<std::uint64_t>(st.st_size));
}

void TreeSizer::pushFrame(int fd, std::size_t begin, unsigned gap) {
  stack_.push_back({.fd = fd, .begin = begin, .next = begin, .gap = gap, .dev = 0, .ino = 0, .identified = false});
  if (stack_.size() - closedFrames_ <= kWalkOpenDirs) return;
  PendingDir& shallowest = stack_[closedFrames_];
  struct stat st {};
  if (::fstat(shallowest.fd, &st) == 0) {
    shallowest.dev = st.st_dev;
    shallowest.ino = st.st_ino;
    shallowest.identified = true;
  }
  ::close(shallowest.fd);
  shallowest.fd = -1;
  ++closedFrames_;
}

// Makes the top frame usable again after its subtree is done, climbing from the folder `fromFd`,
// `gap` levels below it, when its descriptor was closed. False when the walk cannot go on.
bool TreeSizer::returnTo(int fromFd, unsigned gap) {
  if (stack_.empty()) return false;
  PendingDir& top = stack_.back();
  if (top.fd >= 0) return true;
  return climb(top, fromFd, gap);
}

bool TreeSizer::climb(PendingDir& frame, int fromFd, unsigned gap) {
  int at = fromFd;
  for (unsigned step = 0; step < gap; ++step) {
    const int up = ::openat(at, "..", kDirOpenFlags);
    if (at != fromFd) ::close(at);
    if (up < 0) return false;
    at = up;
  }
  struct stat st {};
  // A folder renamed or replaced meanwhile: its ".." leads elsewhere, and the walk stops rather
  // than count a tree it was not asked about.
  if (at == fromFd || !frame.identified || ::fstat(at, &st) != 0 || st.st_dev != frame.dev || st.st_ino != frame.ino) {
    if (at != fromFd) ::close(at);
    return false;
  }
  frame.fd = at;
  --closedFrames_;
  return true;
}

// Opens the next subfolder of the top frame; a folder whose subfolders are all taken leaves the
// stack. Subfolders that cannot be opened are skipped. -1 with `stop` when the walk is over.
int TreeSizer::descend(unsigned& gap, bool& stop) {
  while (!stack_.empty()) {
    PendingDir& top = stack_.back();
    const char* name = names_.data() + top.next;
    top.next += std::strlen(name) + 1;
    const bool last = top.next == names_.size();
    const int fd = ::openat(top.fd, name, kDirOpenFlags);
    if (!last) {
      if (fd >= 0) {
        gap = 1;
        return fd;
      }
      continue;
    }
    const int parentFd = top.fd;
    const unsigned parentGap = top.gap;
    names_.resize(top.begin);
    stack_.pop_back();
    if (fd >= 0) {
      ::close(parentFd);
      gap = parentGap + 1;
      return fd;
    }
    const bool ok = returnTo(parentFd, parentGap);
    ::close(parentFd);
    if (!ok) break;
  }
  stop = true;
  return -1;
}

void TreeSizer::abandon() {
  for (PendingDir& frame : stack_) {
    if (frame.fd >= 0) ::close(frame.fd);
  }
  stack_.clear();
  closedFrames_ = 0;
  names_.clear();
}

}  // namespace

std::uint64_t DiskUsageBytes(const std::string& folder) {
  TreeSizer sizer;
  return sizer.run(folder);
}

}  // namespace korvel::system
