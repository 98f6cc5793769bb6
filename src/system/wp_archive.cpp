/*
 * Unpacks a gzip-compressed tar into a site folder, dropping the first path element of each name.
 * extractTarGzStrip1 walks the headers, turns each name into a path relative to the site folder,
 * and passes folders to wpArchiveMakeDirs and plain files to wpArchiveFile. Folders are opened
 * from the site folder's descriptor through wpArchiveOpenAt, so a symbolic link below it cannot
 * lead the writing elsewhere. One budget of entries and bytes covers the whole archive, and an
 * error leaves what was already written in place.
 */
#include "system/wp_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <memory>
#include <string>

#include "common/text.h"
#include "system/files.h"
#include "system/safety.h"

namespace korvel::system {
namespace {

// These modes apply to what is created here; those stored in the archive are not used.
constexpr mode_t kWpArchiveFolderMode = 0750;
constexpr mode_t kWpArchiveFileMode = 0640;
constexpr std::size_t kWpArchiveReadBlock = std::size_t{1} << 17;

struct WpArchiveReadCloser {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
using WpArchiveReader = std::unique_ptr<struct archive, WpArchiveReadCloser>;

Error wpArchiveError(struct archive* a, std::string_view what) {
  const char* text = archive_error_string(a);
  return Error(ErrorKind::Internal, fmt::format("{}: {}", what, text != nullptr ? text : "unknown archive error"));
}

Error wpArchiveTooLarge() { return Error(ErrorKind::BadInput, "archive too large"); }

Error wpArchiveFileError(std::string_view op, std::string_view path, int err) {
  // The kernel's answers to a link where none is allowed (ELOOP) and to a path that would leave
  // the site folder (EXDEV); both are reported as forbidden rather than as plain I/O errors.
  if (err == ELOOP || err == EXDEV) {
    return Error(ErrorKind::Forbidden, fmt::format("{} {}: a symbolic link is in the way", op, path));
  }
  return errnoError(op, path, err);
}

// rel (relative to the site folder, "" for the folder itself) opened beneath it without following
// any symbolic link.
int wpArchiveOpenAt(int rootFd, const std::string& rel, std::uint64_t flags, mode_t mode) {
  open_how how{};
  how.flags = flags | O_CLOEXEC;
  // openat2 rejects a mode given without O_CREAT, unlike open, which ignores it.
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    // An empty path would fail with ENOENT, so the folder itself is opened as ".".
    const long fd = ::syscall(SYS_openat2, rootFd, rel.empty() ? "." : rel.c_str(), &how, sizeof how);
    // EAGAIN means a rename or mount elsewhere raced with the lookup, so the same call is tried
    // again. Other errors return -1 with errno left for the caller.
    if (fd >= 0 || errno != EAGAIN) return static_cast<int>(fd);
  }
}

// Creates rel and its missing parents below the site folder, one element at a time, and returns
// the last one opened.
Result<FileDescriptor> wpArchiveMakeDirs(int rootFd, std::string_view root, const std::string& rel) {
  // Release archives list each folder before its contents, so the folder is mostly there already.
  if (FileDescriptor existing(wpArchiveOpenAt(rootFd, rel, O_RDONLY | O_DIRECTORY, 0)); existing.get() >= 0) {
    return existing;
  }
  // For "wp-content/plugins" the walk makes wp-content in the site folder, opens it, makes plugins
  // inside it and opens "wp-content/plugins".
  FileDescriptor current(wpArchiveOpenAt(rootFd, "", O_RDONLY | O_DIRECTORY, 0));
  if (current.get() < 0) return std::unexpected(wpArchiveFileError("open", root, errno));
  std::string walked;
  std::size_t start = 0;
  while (start < rel.size()) {
    std::size_t end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    const std::string name = rel.substr(start, end - start);
    start = end + 1;
    // Skips the empty elements that a doubled or trailing slash leaves.
    if (name.empty()) continue;
    if (!walked.empty()) walked += '/';
    walked += name;
    // An existing name is accepted here whatever it is, because the open below settles it: a link
    // or a plain file in that place fails there. Existing folders keep their mode.
    if (::mkdirat(current.get(), name.c_str(), kWpArchiveFolderMode) != 0 && errno != EEXIST) {
      return std::unexpected(wpArchiveFileError("mkdir", fmt::format("{}/{}", root, walked), errno));
    }
    // Opened by its whole path from rootFd rather than from current, so the no-link rule is
    // checked again for every element.
    current = FileDescriptor(wpArchiveOpenAt(rootFd, walked, O_RDONLY | O_DIRECTORY, 0));
    if (current.get() < 0)
      return std::unexpected(wpArchiveFileError("open", fmt::format("{}/{}", root, walked), errno));
  }
  return current;
}

Result<void> wpArchiveWriteAll(int fd, const char* data, std::size_t size, std::string_view path) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failErrno("write", path);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// The parent folder of the entry currently being written, opened once for a run of entries that
// share it (release archives list a folder's files together).
class WpArchiveParents {
 public:
  WpArchiveParents(int rootFd, std::string_view root) : rootFd_(rootFd), root_(root) {}

  // The descriptor stays owned by this object and is valid only until a call with another folder
  // replaces it; callers must not close it.
  Result<int> open(const std::string& parentRel) {
    if (fd_.get() < 0 || parentRel != rel_) {
      fd_ = TRY(wpArchiveMakeDirs(rootFd_, root_, parentRel));
      rel_ = parentRel;
    }
    return fd_.get();
  }

 private:
  int rootFd_;
  // A view only: the string it points to must outlive this object, as base does in
  // extractTarGzStrip1.
  std::string_view root_;
  std::string rel_;
  FileDescriptor fd_;
};

struct WpArchiveBudget {
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;
};

Result<void> wpArchiveFile(struct archive* a, WpArchiveParents& parents, std::string_view root, const std::string& rel,
                           WpArchiveBudget& used, const TarExtractLimits& limits) {
  const std::string parentRel(text::relativeParent(rel));
  const std::string leaf(text::pathLeaf(rel));
  const int dirFd = TRY(parents.open(parentRel));
  const std::string shown = fmt::format("{}/{}", root, rel);
  // O_NOFOLLOW refuses a link as the last element, and O_NONBLOCK keeps a FIFO of that name from
  // blocking the open until a reader comes. A plain file already there is emptied and rewritten.
  FileDescriptor out(::openat(dirFd, leaf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                              kWpArchiveFileMode));
  if (out.get() < 0) return std::unexpected(wpArchiveFileError("open", shown, errno));
  struct stat info {};
  if (::fstat(out.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return std::unexpected(Error(ErrorKind::Internal, fmt::format("open {}: not a regular file", shown)));
  }
  // The mode passed to openat is narrowed by the umask (0640 under 077 becomes 0600) and ignored
  // for an existing file, so it is set here when it differs.
  if ((info.st_mode & 07777) != kWpArchiveFileMode && ::fchmod(out.get(), kWpArchiveFileMode) != 0) {
    return std::unexpected(wpArchiveFileError("chmod", shown, errno));
  }
  for (;;) {
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    const int r = archive_read_data_block(a, &block, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    // Only results below ARCHIVE_WARN are failures; after a warning libarchive can still go on.
    if (r < ARCHIVE_WARN) return std::unexpected(wpArchiveError(a, "read archive"));
    // Counts unpacked bytes over all files, so a small archive that expands enormously is stopped.
    // The block that crosses the limit is not written.
    used.bytes += size;
    if (used.bytes > limits.maxBytes) return std::unexpected(wpArchiveTooLarge());
    // Sparse entries are not written by release tools; their holes would simply read as missing.
    TRY_VOID(wpArchiveWriteAll(out.get(), static_cast<const char*>(block), size, shown));
  }
  return {};
}

}  // namespace

// Reads archiveFd from its current position and leaves it open; rootFd must be the folder that
// root names, since root serves only for path checks and messages.
Result<void> extractTarGzStrip1(int archiveFd, int rootFd, std::string_view root, const TarExtractLimits& limits) {
  WpArchiveReader a(archive_read_new());
  if (!a) return internal("archive: out of memory");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_fd(a.get(), archiveFd, kWpArchiveReadBlock) != ARCHIVE_OK) {
    return std::unexpected(wpArchiveError(a.get(), "open archive"));
  }
  const std::string base = CleanPath(root);
  WpArchiveParents parents(rootFd, base);
  WpArchiveBudget used;
  struct archive_entry* entry = nullptr;
  for (;;) {
    const int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return std::unexpected(wpArchiveError(a.get(), "read archive"));
    // Counted before any entry is skipped, so links and unusable names use up the limit too.
    if (++used.entries > limits.maxEntries) return std::unexpected(wpArchiveTooLarge());
    const char* rawName = archive_entry_pathname(entry);
    if (rawName == nullptr) continue;
    const std::string_view name(rawName);
    // Release archives hold relative names only; an absolute one is refused like a climbing one.
    if (name.starts_with('/')) return forbidden("access denied: path outside home directory");
    const std::size_t slash = name.find('/');
    // Skips names with nothing left after the first element: "wordpress/" and a top-level
    // "readme". "wordpress/wp-admin/index.php" goes on as "wp-admin/index.php".
    if (slash == std::string_view::npos || slash + 1 == name.size()) continue;
    const std::string joined = TRY(JoinWithin(base, name.substr(slash + 1)));
    if (joined == base) continue;
    // With base "/srv/site", "/srv/site/wp-admin" becomes "wp-admin". The root folder already ends
    // in its slash, so only one character is cut there.
    const std::string rel = base == "/" ? joined.substr(1) : joined.substr(base.size() + 1);
    const mode_t type = archive_entry_filetype(entry);
    if (type == AE_IFDIR) {
      TRY(wpArchiveMakeDirs(rootFd, base, rel));
    } else if (type == AE_IFREG && archive_entry_hardlink(entry) == nullptr) {
      TRY_VOID(wpArchiveFile(a.get(), parents, base, rel, used, limits));
    }
    // Links, devices, FIFOs and hard links are never made.
  }
  return {};
}

}  // namespace korvel::system
