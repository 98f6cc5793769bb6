/*
 * Works on the files of one home folder through open descriptors instead of full paths. A HomeTree
 * holds the folder's descriptor, and openBeneath resolves relative paths under it with openat2,
 * where the kernel refuses a walk that leaves the folder. Operations that change an entry first
 * open its parent with openParent, then act on the last name with *at calls, so that name is not
 * resolved a second time from the top. Replacing a file fills a temporary neighbour and renames it
 * over the target, while copies write straight into the destination. Failures travel back as
 * errors built from errno, with a missing entry told apart from the rest.
 */
#include "system/account_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/fd_io.h"
#include "common/text.h"
#include "system/safety.h"

namespace korvel::system {
namespace {

// Retries after the first call: attempt runs from 0 to 8, so a walk that keeps being raced is
// tried nine times before EAGAIN goes back to the caller.
constexpr int kOpenRetries = 8;

// The kernel answers EAGAIN when a rename elsewhere raced the walk; asking again is enough.
int openat2Beneath(int dirFd, const char* path, std::uint64_t flags, mode_t mode) {
  open_how how{};
  how.flags = flags | O_CLOEXEC;
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
  // Beneath makes the kernel answer EXDEV for an absolute path, an absolute link or a ".." that
  // climbs out. Magic links, as in /proc, jump to an object without walking a path, so they are
  // refused as well.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 0;; ++attempt) {
    const long fd = ::syscall(SYS_openat2, dirFd, path, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno != EAGAIN || attempt >= kOpenRetries) return -1;
  }
}

// The full path is for messages only; the system calls get descriptors and relative names.
std::string shownPath(const HomeTree& tree, std::string_view rel) {
  if (rel.empty()) return tree.path();
  return tree.path() + "/" + std::string(rel);
}

// Splits at "/" and drops empty elements, so "a//b/" gives "a" and "b". "." and ".." are passed on
// as they are. The views point into rel, which must outlive them.
std::vector<std::string_view> relElements(std::string_view rel) {
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (pos < rel.size()) {
    const std::size_t end = std::min(rel.find('/', pos), rel.size());
    if (end > pos) parts.push_back(rel.substr(pos, end - pos));
    pos = end + 1;
  }
  return parts;
}

// An empty base must not add a "/": the result would be absolute and refused beneath the home.
std::string joinRel(std::string_view base, std::string_view name) {
  if (base.empty()) return std::string(name);
  return std::string(base) + "/" + std::string(name);
}

// A unique hidden name beside the target for the temporary file of a replace.
std::string temporaryName(std::string_view leaf) {
  // The process and thread ids keep concurrent writers apart, and the counter separates successive
  // files of one thread. The leaf is cut to 100 bytes so that the added parts still fit the usual
  // 255-byte name limit.
  static thread_local unsigned counter = 0;
  return fmt::format(".{}.korvel-{}-{}-{}", leaf.substr(0, 100), ::getpid(), ::gettid(), ++counter);
}

// Names of an open folder, sorted, without "." and "..". The descriptor stays open.
Result<std::vector<std::string>> folderNames(int dirFd, std::string_view shown) {
  // closedir also closes the descriptor it was given, so a duplicate is handed over. Both share
  // one read position, hence the rewind before reading.
  const int copy = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(homeFileError("open", shown, errno));
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    const int err = errno;
    ::close(copy);
    return std::unexpected(homeFileError("open", shown, err));
  }
  ::rewinddir(dir);
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only errno tells them apart. It is
  // cleared again after each entry because storing the name may set it.
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  // Taken before closedir, which may overwrite it.
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return std::unexpected(homeFileError("readdir", shown, err));
  std::sort(names.begin(), names.end());
  return names;
}

// Removes children before their folder, since AT_REMOVEDIR takes only an empty one. Links are
// removed themselves, not followed. An entry that vanishes meanwhile counts as removed, but one
// added after the names were read makes the folder's removal fail. Each level of depth keeps one
// descriptor open, and the first error stops the work with earlier removals done.
Result<void> removeEntryAt(int parentFd, const std::string& name, const std::string& shown) {
  struct stat info {};
  if (::fstatat(parentFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(homeFileError("lstat", shown, errno));
  }
  if (S_ISDIR(info.st_mode)) {
    // O_NOFOLLOW makes the open fail if the folder was swapped for a link after the status call,
    // so the recursion stays inside the tree.
    FileDescriptor dir(::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0) return std::unexpected(homeFileError("open", shown, errno));
    for (const std::string& child : TRY(folderNames(dir.get(), shown))) {
      TRY_VOID(removeEntryAt(dir.get(), child, fmt::format("{}/{}", shown, child)));
    }
    if (::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      return std::unexpected(homeFileError("unlinkat", shown, errno));
    }
    return {};
  }
  if (::unlinkat(parentFd, name.c_str(), 0) != 0 && errno != ENOENT) {
    return std::unexpected(homeFileError("unlinkat", shown, errno));
  }
  return {};
}

// Copies a regular file opened at (srcDir, name) to (dstDir, name), created or truncated 0644.
Result<void> copyRegularAt(int srcDir, const std::string& srcName, int dstDir, const std::string& dstName,
                           const std::string& shownSource, const std::string& shownDest) {
  // Without O_NONBLOCK, opening a FIFO would wait for a writer; this way it opens at once and the
  // type check turns it away. A missing source or a link ends in the same error.
  FileDescriptor in(::openat(srcDir, srcName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (in.get() < 0 || ::fstat(in.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return internal(fmt::format("{} is not a regular file", text::pathLeaf(shownSource)));
  }
  // This check must come before the open with O_TRUNC, which would empty the source when both
  // names lead to one file. Device and inode also recognise a hard link under another name.
  struct stat existing {};
  if (::fstatat(dstDir, dstName.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 && existing.st_dev == info.st_dev &&
      existing.st_ino == info.st_ino) {
    return badInput("source and destination are the same file");
  }
  // The mode applies only to a new file and is narrowed by the umask; an existing file keeps its
  // own. A link at the destination fails instead of being written through.
  FileDescriptor out(::openat(dstDir, dstName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (out.get() < 0) return std::unexpected(homeFileError("open", shownDest, errno));
  return copyBytes(in.get(), out.get(), shownDest);
}

// Device and inode of the destination's top folder, which identify it whatever name it is reached
// by.
struct CopyGuard {
  dev_t dev = 0;
  ino_t ino = 0;
};

// Merges into what is there: existing folders are accepted, files of the same name are overwritten
// and other entries stay. Links, FIFOs, sockets and devices are left out without an error. The
// first failure stops the copy and leaves the part already made.
Result<void> copyFolderAt(int srcDir, const std::string& shownSource, int dstDir, const std::string& shownDest,
                          const CopyGuard& destRoot) {
  for (const std::string& name : TRY(folderNames(srcDir, shownSource))) {
    struct stat info {};
    if (::fstatat(srcDir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected(homeFileError("lstat", fmt::format("{}/{}", shownSource, name), errno));
    }
    const std::string childSource = fmt::format("{}/{}", shownSource, name);
    const std::string childDest = fmt::format("{}/{}", shownDest, name);
    if (S_ISDIR(info.st_mode)) {
      // Never descend into the copy being made (a destination reached through another name).
      if (info.st_dev == destRoot.dev && info.st_ino == destRoot.ino) continue;
      FileDescriptor from(::openat(srcDir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (from.get() < 0) return std::unexpected(homeFileError("open", childSource, errno));
      // The mask drops write permission for group and others as well as the set-id and sticky
      // bits: 0775 becomes 0755, while 0700 stays. A folder that already exists keeps its mode.
      if (::mkdirat(dstDir, name.c_str(), info.st_mode & 0755) != 0 && errno != EEXIST) {
        return std::unexpected(homeFileError("mkdir", childDest, errno));
      }
      // EEXIST above may have meant a file or a link; these flags accept only a real folder.
      FileDescriptor to(::openat(dstDir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (to.get() < 0) return std::unexpected(homeFileError("open", childDest, errno));
      TRY_VOID(copyFolderAt(from.get(), childSource, to.get(), childDest, destRoot));
    } else if (S_ISREG(info.st_mode)) {
      TRY_VOID(copyRegularAt(srcDir, name, dstDir, name, childSource, childDest));
    }
  }
  return {};
}

}  // namespace

// Compares text only and touches no file. With the home "/home/u", "/home/u/a" gives "a" and the
// home itself gives an empty string. "/home/u2" is not taken for a child, because the character
// after the seven of the home is "2" and not "/"; it comes back whole, still absolute.
std::string homeRelative(std::string_view home, std::string_view joined) {
  const std::string base = CleanPath(home);
  std::string path = CleanPath(joined);
  if (path == base) return {};
  if (base == "/") return path.substr(1);
  if (path.size() > base.size() && path.starts_with(base) && path[base.size()] == '/') {
    return path.substr(base.size() + 1);
  }
  return path;  // not below the home: openat2 beneath refuses what it names
}

// ENOENT alone becomes NotFound, so callers can tell a missing entry from a real failure by the
// error's kind.
Error homeFileError(std::string_view op, std::string_view path, int err) {
  return errnoError(op, path, err, err == ENOENT ? ErrorKind::NotFound : ErrorKind::Internal);
}

// A home that is itself a link is refused, though links earlier in its path are followed. Later
// lookups start from this descriptor, so they stay with the same folder even if it is renamed.
Result<HomeTree> HomeTree::open(const std::string& home) {
  const std::string cleaned = CleanPath(home);
  FileDescriptor fd(::open(cleaned.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(homeFileError("open", cleaned, errno));
  return HomeTree(std::move(fd), cleaned);
}

// An empty rel means the home itself and is passed as ".", since the kernel rejects an empty path.
// followLast governs the last element only; links before it are followed either way, as long as
// they stay beneath the home.
Result<FileDescriptor> HomeTree::openBeneath(std::string_view rel, int flags, mode_t mode, bool followLast) const {
  const std::string path = rel.empty() ? std::string(".") : std::string(rel);
  const int fd =
      openat2Beneath(fd_.get(), path.c_str(), static_cast<std::uint64_t>(flags | (followLast ? 0 : O_NOFOLLOW)), mode);
  if (fd < 0) {
    const int err = errno;
    if (err == EXDEV) return forbidden("access denied: path outside home directory");
    return std::unexpected(homeFileError("open", shownPath(*this, rel), err));
  }
  return FileDescriptor(fd);
}

// Opens the folder and returns the last name unresolved. The leaf may be missing or a link, so
// callers choose in their own *at call whether that is acceptable.
Result<ParentAndLeaf> HomeTree::openParent(std::string_view rel) const {
  if (rel.empty()) return badInput("the home folder has no parent here");
  ParentAndLeaf out{TRY(openBeneath(text::relativeParent(rel), O_RDONLY | O_DIRECTORY)),
                    std::string(text::pathLeaf(rel))};
  return out;
}

// Creates missing folders from the top down and returns the last one open. An existing element is
// accepted if it opens as a folder. mkdirat's mode is narrowed by the umask, so chmodLast sets it
// exactly on the last folder, even one that existed before; with an empty rel that is the home
// itself. Folders made before a failure stay.
Result<FileDescriptor> HomeTree::makeDirs(std::string_view rel, mode_t mode, bool chmodLast) const {
  FileDescriptor current = TRY(openBeneath("", O_RDONLY | O_DIRECTORY));
  std::string walked;
  for (std::string_view element : relElements(rel)) {
    const std::string name(element);
    walked = joinRel(walked, name);
    if (::mkdirat(current.get(), name.c_str(), mode) != 0 && errno != EEXIST) {
      return std::unexpected(homeFileError("mkdir", shownPath(*this, walked), errno));
    }
    // Beneath the home rather than beneath current: a link here may lead to a sibling folder.
    current = TRY(openBeneath(walked, O_RDONLY | O_DIRECTORY));
  }
  if (chmodLast && ::fchmod(current.get(), mode) != 0) {
    return std::unexpected(homeFileError("chmod", shownPath(*this, rel), errno));
  }
  return current;
}

Result<struct stat> HomeTree::status(std::string_view rel, bool follow) const {
  // O_PATH needs no read permission on the entry and does not open a device or FIFO for use.
  // Without follow, the result describes the link itself.
  FileDescriptor fd = TRY(openBeneath(rel, O_PATH, 0, follow));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(homeFileError("stat", shownPath(*this, rel), errno));
  return info;
}

namespace {

// Metadata of every listed entry (of a link itself); entries that cannot be described are
// dropped. The stat calls are most of a large listing's time, so a large folder is split among
// a few threads. Threads start with the credentials of the thread that creates them, so when the
// listing runs as an account's user (AsUser) the helpers look up names as that user too.
void describeEntries(int dirFd, FolderListing& listing) {
  std::vector<FolderListing::Entry>& entries = listing.entries;
  // One char per entry rather than vector<bool>, whose packed bits would let threads working on
  // neighbouring entries overwrite each other.
  std::vector<char> failed(entries.size(), 0);
  auto describe = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      struct stat info {};
      FolderListing::Entry& e = entries[i];
      if (::fstatat(dirFd, listing.names.c_str() + e.nameOffset, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        failed[i] = 1;
        continue;
      }
      e.size = static_cast<std::int64_t>(info.st_size);
      e.isDir = S_ISDIR(info.st_mode);
      e.modTime = info.st_mtim;
    }
  };
  constexpr std::size_t kListingPerThread = 8192;
  constexpr std::size_t kListingThreads = 4;
  // Division rounds down, so a second part starts at 16384 entries. With 20001 entries there are 2
  // parts and step is 10001: this thread takes 0 to 10000, one helper the remaining 10000. From
  // 32768 entries on it stays at 4 parts.
  const std::size_t parts = std::clamp<std::size_t>(entries.size() / kListingPerThread, 1, kListingThreads);
  std::vector<std::thread> helpers;
  const std::size_t step = (entries.size() + parts - 1) / parts;
  std::size_t next = step;
  for (std::size_t part = 1; part < parts; ++part, next += step) {
    const std::size_t from = next;
    const std::size_t to = std::min(entries.size(), next + step);
    try {
      helpers.emplace_back(describe, from, to);
    } catch (const std::system_error&) {
      describe(from, to);  // no thread to be had: this one does the part
    }
  }
  describe(0, std::min(entries.size(), step));
  // The helpers write into entries and failed, so all must have ended before the entries are moved
  // together.
  for (std::thread& helper : helpers) helper.join();
  // Moves the described entries to the front in their old order. The names of dropped ones stay in
  // the text, so the remaining offsets still hold.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (failed[i] == 0) entries[kept++] = entries[i];
  }
  entries.resize(kept);
}

}  // namespace

// Entries come in the order the kernel gives them, not sorted. All names lie in one string, and
// entries hold offsets instead of pointers because the string moves as it grows: "a" and "bc" get
// offsets 0 and 2, each name being followed by a NUL.
Result<FolderListing> listFolder(const HomeTree& tree, std::string_view rel) {
  FileDescriptor dir = TRY(tree.openBeneath(rel, O_RDONLY | O_DIRECTORY));
  FolderListing listing;
  struct stat self {};
  if (::fstat(dir.get(), &self) == 0 && self.st_size > 0) {
    // Only a guess to save reallocations: a folder of 4096 bytes reserves 128 entries and 2048
    // bytes of names. The cap of about a million entries bounds the memory when the filesystem
    // reports a huge size.
    const auto guess = std::min<std::uint64_t>(static_cast<std::uint64_t>(self.st_size) / 32, 1U << 20U);
    listing.entries.reserve(guess);
    listing.names.reserve(guess * 16);
  }
  // getdents64 straight into a large buffer: a few calls for a big folder instead of one per
  // 32 KiB, and names read in place.
  std::vector<char> buffer(std::size_t{1} << 18);
  for (;;) {
    const ssize_t got = ::getdents64(dir.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(homeFileError("readdir", shownPath(tree, rel), errno));
    }
    if (got == 0) break;
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer.data() + at);
      // Records vary in length, so the step comes from the record. It is taken before the skip
      // below, or "." would be read forever.
      at += entry->d_reclen;
      const std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      listing.entries.push_back(FolderListing::Entry{listing.names.size(), name.size(), 0, false, {}});
      listing.names += name;
      listing.names += '\0';  // for fstatat
    }
  }
  // Runs only after all names are in, since the threads read the string while it must not be
  // reallocated.
  describeEntries(dir.get(), listing);
  return listing;
}

namespace {

constexpr int kMaxLinkHops = 40;  // as many links as the kernel follows in one path

// The place a write ends up: its open parent with the last name, and the same place as a
// home-relative path.
struct WriteTargetAt {
  ParentAndLeaf at;
  std::string rel;
};

Error linkLeavesHome(const HomeTree& tree, std::string_view rel) {
  return Error(ErrorKind::Forbidden,
               fmt::format("{}: the link leads outside the home directory", shownPath(tree, rel)));
}

// The home-relative path named by the target text of the link at linkRel: a relative target is
// taken from the link's folder, an absolute one must lie below the home.
Result<std::string> linkTargetRel(const HomeTree& tree, std::string_view origin, std::string_view linkRel,
                                  std::string_view target) {
  // With the home "/home/u", "/home/u/shared/x" gives "shared/x", while "/home/u2/x" and the home
  // itself are refused. The conversion is needed because openat2 would refuse an absolute link
  // even when it points into the home.
  if (target.starts_with('/')) {
    const std::string& home = tree.path();
    if (target.size() <= home.size() || !target.starts_with(home) || target[home.size()] != '/') {
      return std::unexpected(linkLeavesHome(tree, origin));
    }
    return std::string(target.substr(home.size() + 1));
  }
  // ".." is not collapsed here: the link "a/b" with the target "../c" gives "a/../c". The kernel
  // then walks it from the real folder, which matters when "a" is itself a link, and refuses it if
  // it climbs out of the home.
  const std::string_view folder = text::relativeParent(linkRel);
  return folder.empty() ? std::string(target) : fmt::format("{}/{}", folder, target);
}

// Follows links at the last element of rel, each hop opened beneath the home, until an entry
// that is not a link (or does not exist yet).
Result<WriteTargetAt> resolveWriteTarget(const HomeTree& tree, std::string_view rel) {
  std::string current(rel);
  for (int hops = 0;; ++hops) {
    auto at = tree.openParent(current);
    if (!at) {
      // After the first hop a refusal is caused by a link and not by the caller's path, so the
      // error says so and names the path that was asked for.
      if (hops > 0 && at.error().kind() == ErrorKind::Forbidden) return std::unexpected(linkLeavesHome(tree, rel));
      return std::unexpected(at.error());
    }
    const std::string_view leaf = at->leaf;
    // A path or link ending in one of these names a folder, which cannot be replaced by a file.
    if (leaf.empty() || leaf == "." || leaf == "..") {
      return std::unexpected(homeFileError("open", shownPath(tree, rel), EISDIR));
    }
    std::array<char, PATH_MAX> target{};
    const ssize_t length = ::readlinkat(at->dir.get(), at->leaf.c_str(), target.data(), target.size());
    if (length < 0) {
      // EINVAL means the entry is not a link, ENOENT that nothing is there yet; both end the walk.
      // A dangling link therefore resolves to the file it would create.
      if (errno == EINVAL || errno == ENOENT) return WriteTargetAt{std::move(*at), std::move(current)};
      return std::unexpected(homeFileError("readlink", shownPath(tree, current), errno));
    }
    // readlinkat cuts a long target without an error, so a full buffer may hold only part of the
    // path.
    if (static_cast<std::size_t>(length) >= target.size()) {
      return std::unexpected(homeFileError("readlink", shownPath(tree, current), ENAMETOOLONG));
    }
    // Checked once another link has been found: forty links are followed and the forty-first gives
    // ELOOP, which also ends a circle of links.
    if (hops == kMaxLinkHops) return std::unexpected(homeFileError("open", shownPath(tree, rel), ELOOP));
    current = TRY(linkTargetRel(tree, rel, current, std::string_view(target.data(), static_cast<std::size_t>(length))));
  }
}

}  // namespace

// Gives only the path, with nothing kept open, so links may change before it is used.
// replaceFileAt resolves the target again for itself.
Result<std::string> writeTarget(const HomeTree& tree, std::string_view rel) {
  return TRY(resolveWriteTarget(tree, rel)).rel;
}

// Readers of the target see either the old content or the whole new one. Any failure before the
// rename leaves the old file as it was and removes the temporary one. The result is a new inode,
// so other hard links to the old file keep the old content.
Result<void> replaceFileAt(const HomeTree& tree, std::string_view rel, mode_t newMode,
                           const std::function<Result<void>(int fd)>& fill, LinkAtName link) {
  // Written through, the temporary file goes beside the link's target: a rename over the link
  // itself would turn it into a file of its own and leave the shared copy behind.
  WriteTargetAt resolved = link == LinkAtName::WriteThrough
                               ? TRY(resolveWriteTarget(tree, rel))
                               : WriteTargetAt{TRY(tree.openParent(rel)), std::string(rel)};
  ParentAndLeaf& target = resolved.at;
  const std::string shown = shownPath(tree, resolved.rel);
  // Set only when a regular file is being replaced, whose permission bits then carry over.
  // Anything else at the name, or nothing, gives the new file newMode.
  std::optional<mode_t> keep;
  struct stat existing {};
  if (::fstatat(target.dir.get(), target.leaf.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(existing.st_mode)) return std::unexpected(homeFileError("open", shown, EISDIR));
    if (S_ISREG(existing.st_mode)) keep = existing.st_mode & 07777;
  }
  const std::string temp = temporaryName(target.leaf);
  // The temporary file must lie in the target's folder, as a rename cannot cross filesystems.
  // O_EXCL refuses a name already in use. When an old mode will be restored, 0600 keeps the
  // content private while it is being written.
  FileDescriptor out(::openat(target.dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              keep ? 0600 : newMode));
  if (out.get() < 0) return std::unexpected(homeFileError("open", shown, errno));
  auto discard = [&](Error error) -> Result<void> {
    ::unlinkat(target.dir.get(), temp.c_str(), 0);
    return std::unexpected(std::move(error));
  };
  if (auto filled = fill(out.get()); !filled) return discard(filled.error());
  // Done after the fill because writing can clear set-id bits, and before the rename so the file
  // never appears under its name with the interim mode.
  if (keep && ::fchmod(out.get(), *keep) != 0) return discard(homeFileError("chmod", shown, errno));
  // Content must reach the disk before the name does; otherwise a crash could leave the target's
  // name on an empty or partial file.
  if (::fsync(out.get()) != 0) return discard(homeFileError("write", shown, errno));
  out.reset();
  if (::renameat(target.dir.get(), temp.c_str(), target.dir.get(), target.leaf.c_str()) != 0) {
    return discard(homeFileError("rename", shown, errno));
  }
  return {};
}

// O_EXCL makes any existing entry an error, even a dangling link, so nothing is truncated.
Result<void> createEmptyFileIn(const HomeTree& tree, std::string_view rel) {
  const ParentAndLeaf target = TRY(tree.openParent(rel));
  const FileDescriptor fd(
      ::openat(target.dir.get(), target.leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() < 0) return std::unexpected(homeFileError("open", shownPath(tree, rel), errno));
  return {};
}

namespace {
// RENAME_NOREPLACE decides in the kernel, so an entry made after any check of ours still stands.
// A filesystem without it answers EINVAL; there a look just before the plain rename is the best
// that can be done.
int filesRenameKeeping(const ParentAndLeaf& a, const ParentAndLeaf& b) {
  // Returns 0, or -1 with errno set, like the plain rename, so renameIn treats both alike.
  if (::renameat2(a.dir.get(), a.leaf.c_str(), b.dir.get(), b.leaf.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // EINVAL also stands for moving a folder into itself. If the target is free, the plain rename
  // below then fails with the same errno.
  if (errno != EINVAL) return -1;
  struct stat existing {};
  if (::fstatat(b.dir.get(), b.leaf.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return -1;
  }
  return ::renameat(a.dir.get(), a.leaf.c_str(), b.dir.get(), b.leaf.c_str());
}
}  // namespace

// Moves the entry itself: a link at the last element of either path is not followed. Both parent
// folders must exist.
Result<void> renameIn(const HomeTree& tree, std::string_view from, std::string_view to, RenameTarget target) {
  const ParentAndLeaf a = TRY(tree.openParent(from));
  const ParentAndLeaf b = TRY(tree.openParent(to));
  const int done = target == RenameTarget::Keep ? filesRenameKeeping(a, b)
                                                : ::renameat(a.dir.get(), a.leaf.c_str(), b.dir.get(), b.leaf.c_str());
  if (done != 0) {
    const int err = errno;
    // Only under Keep does EEXIST surely mean that the name is taken. A plain rename may also give
    // it for a folder that is not empty, so there it keeps the ordinary kind.
    if (target == RenameTarget::Keep && err == EEXIST) {
      return std::unexpected(errnoError("rename", shownPath(tree, from), err, ErrorKind::Conflict));
    }
    return std::unexpected(homeFileError("rename", shownPath(tree, from), err));
  }
  return {};
}

// The content goes through replaceFileAt, so a failed write leaves the old file whole. A write
// error names the path asked for, even when a link led elsewhere.
Result<void> writeWholeFile(const HomeTree& tree, std::string_view rel, std::string_view content, mode_t newMode,
                            LinkAtName link) {
  const std::string shown = shownPath(tree, rel);
  return replaceFileAt(
      tree, rel, newMode,
      [&](int fd) -> Result<void> {
        if (auto written = writeAll(fd, content); !written) return wrapped("write " + shown, written.error());
        return {};
      },
      link);
}

// A missing entry counts as removed, but a missing parent folder is an error from openParent, and
// so is an empty rel.
Result<void> removeTree(const HomeTree& tree, std::string_view rel) {
  ParentAndLeaf target = TRY(tree.openParent(rel));
  return removeEntryAt(target.dir.get(), target.leaf, shownPath(tree, rel));
}

// Copies from the current positions of both descriptors to the end of the source. Null offsets
// make copy_file_range advance those positions, so the read loop can take over midway without
// repeating or losing bytes.
Result<void> copyBytes(int from, int to, std::string_view what) {
  bool plain = false;
  for (;;) {
    if (!plain) {
      const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, std::size_t{1} << 30, 0);
      if (n > 0) continue;
      if (n == 0) return {};
      if (errno == EINTR) continue;
      // These four mean that the kernel or filesystem cannot copy this pair directly, so plain
      // reads and writes do the rest. Others, such as a full disk, would fail there too and end
      // the copy.
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
        return std::unexpected(homeFileError("copy", what, errno));
      }
      plain = true;
    }
    std::array<char, 1 << 16> buffer{};
    const ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(homeFileError("read", what, errno));
    }
    if (n == 0) return {};
    if (auto written = writeAll(to, std::string_view(buffer.data(), static_cast<std::size_t>(n))); !written) {
      return wrapped(fmt::format("write {}", what), written.error());
    }
  }
}

// Writes into the destination directly, so a failure midway leaves a partial file there, unlike
// replaceFileAt.
Result<void> copyFileIn(const HomeTree& tree, std::string_view source, std::string_view dest) {
  ParentAndLeaf from = TRY(tree.openParent(source));
  ParentAndLeaf to = TRY(tree.openParent(dest));
  return copyRegularAt(from.dir.get(), from.leaf, to.dir.get(), to.leaf, shownPath(tree, source),
                       shownPath(tree, dest));
}

Result<void> copyFolderIn(const HomeTree& tree, std::string_view source, std::string_view dest) {
  // For the source "a", "a" and "a/b" are refused while "ab" passes, as its next character is not
  // "/". An empty source is the home, which contains every destination.
  if (dest == source || (dest.size() > source.size() && dest.starts_with(source) && dest[source.size()] == '/') ||
      source.empty()) {
    return badInput("cannot copy a folder into itself");
  }
  FileDescriptor from = TRY(tree.openBeneath(source, O_RDONLY | O_DIRECTORY, 0, false));
  struct stat info {};
  if (::fstat(from.get(), &info) != 0) return std::unexpected(homeFileError("stat", shownPath(tree, source), errno));
  ParentAndLeaf parent = TRY(tree.openParent(dest));
  if (::mkdirat(parent.dir.get(), parent.leaf.c_str(), info.st_mode & 0755) != 0 && errno != EEXIST) {
    return std::unexpected(homeFileError("mkdir", shownPath(tree, dest), errno));
  }
  FileDescriptor to = TRY(tree.openBeneath(dest, O_RDONLY | O_DIRECTORY, 0, false));
  struct stat destInfo {};
  if (::fstat(to.get(), &destInfo) != 0) return std::unexpected(homeFileError("stat", shownPath(tree, dest), errno));
  // The text check misses a folder reached by another name: with "l" linking to "p", "p/a" and
  // "l/a" are the same folder. A destination deeper in the source passes here and is skipped
  // through the CopyGuard during the copy.
  if (destInfo.st_dev == info.st_dev && destInfo.st_ino == info.st_ino) {
    return badInput("cannot copy a folder into itself");
  }
  return copyFolderAt(from.get(), shownPath(tree, source), to.get(), shownPath(tree, dest),
                      CopyGuard{destInfo.st_dev, destInfo.st_ino});
}

// Reads from the current position until limit bytes or the end, whichever comes first. A result of
// exactly limit bytes does not tell whether more follows. The whole limit is allocated up front,
// even for a short file, so it should be modest.
Result<std::string> readUpTo(int fd, std::uint64_t limit, std::string_view what) {
  std::string data;
  data.resize(static_cast<std::size_t>(limit));
  std::size_t got = 0;
  while (got < data.size()) {
    const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(homeFileError("read", what, errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  data.resize(got);
  return data;
}

// The type is checked on the open descriptor, so info describes the very file that will be read.
// O_NONBLOCK keeps a FIFO from blocking the open before it is turned away.
Result<OpenedFile> openRegularBeneath(const HomeTree& tree, std::string_view rel) {
  OpenedFile out;
  out.fd = TRY(tree.openBeneath(rel, O_RDONLY | O_NONBLOCK));
  if (::fstat(out.fd.get(), &out.info) != 0) return std::unexpected(homeFileError("stat", shownPath(tree, rel), errno));
  if (!S_ISREG(out.info.st_mode)) return badInput(fmt::format("{} is not a regular file", shownPath(tree, rel)));
  return out;
}

// For one name in a folder already open. This is a plain openat without the beneath rule, so name
// must be a single element with no "/"; a link there is refused.
Result<OpenedFile> openRegularAt(int dirFd, std::string_view name) {
  OpenedFile out;
  const std::string leaf(name);
  out.fd = FileDescriptor(::openat(dirFd, leaf.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (out.fd.get() < 0) return std::unexpected(homeFileError("open", leaf, errno));
  if (::fstat(out.fd.get(), &out.info) != 0) return std::unexpected(homeFileError("stat", leaf, errno));
  if (!S_ISREG(out.info.st_mode)) return badInput(fmt::format("{} is not a regular file", leaf));
  return out;
}

}  // namespace korvel::system
