#include "system/wp_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <memory>
#include <string>

#include "system/safety.h"

namespace korvel::system {
namespace {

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

Result<void> wpArchiveWriteAll(int fd, const char* data, std::size_t size, std::string_view path) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error(ErrorKind::Internal, fmt::format("write {}: {}", path, errnoText(errno))));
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
  explicit WpArchiveParents(const HomeTree& tree) : tree_(tree) {}

  Result<int> open(const std::string& parentRel) {
    if (fd_.get() < 0 || parentRel != rel_) {
      fd_ = TRY(tree_.makeDirs(parentRel, kWpArchiveFolderMode));
      rel_ = parentRel;
    }
    return fd_.get();
  }

 private:
  const HomeTree& tree_;
  std::string rel_;
  FileDescriptor fd_;
};

struct WpArchiveBudget {
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;
};

Result<void> wpArchiveFile(struct archive* a, WpArchiveParents& parents, const HomeTree& tree, const std::string& rel,
                           WpArchiveBudget& used, const TarExtractLimits& limits) {
  const std::size_t slash = rel.rfind('/');
  const std::string parentRel = slash == std::string::npos ? std::string() : rel.substr(0, slash);
  const std::string leaf = slash == std::string::npos ? rel : rel.substr(slash + 1);
  const int dirFd = TRY(parents.open(parentRel));
  const std::string shown = tree.path() + "/" + rel;
  FileDescriptor out(::openat(dirFd, leaf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                              kWpArchiveFileMode));
  if (out.get() < 0) return std::unexpected(homeFileError("open", shown, errno));
  struct stat info {};
  if (::fstat(out.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return std::unexpected(Error(ErrorKind::Internal, fmt::format("open {}: not a regular file", shown)));
  }
  if ((info.st_mode & 07777) != kWpArchiveFileMode && ::fchmod(out.get(), kWpArchiveFileMode) != 0) {
    return std::unexpected(homeFileError("chmod", shown, errno));
  }
  for (;;) {
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    const int r = archive_read_data_block(a, &block, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return std::unexpected(wpArchiveError(a, "read archive"));
    used.bytes += size;
    if (used.bytes > limits.maxBytes) return std::unexpected(wpArchiveTooLarge());
    // Sparse entries are not written by release tools; their holes would simply read as missing.
    TRY_VOID(wpArchiveWriteAll(out.get(), static_cast<const char*>(block), size, shown));
  }
  return {};
}

}  // namespace

Result<void> extractTarGzStrip1(int archiveFd, const HomeTree& tree, std::string_view rootRel,
                                const TarExtractLimits& limits) {
  WpArchiveReader a(archive_read_new());
  if (!a) return internal("archive: out of memory");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_fd(a.get(), archiveFd, kWpArchiveReadBlock) != ARCHIVE_OK) {
    return std::unexpected(wpArchiveError(a.get(), "open archive"));
  }
  const std::string root = rootRel.empty() ? tree.path() : tree.path() + "/" + std::string(rootRel);
  WpArchiveParents parents(tree);
  WpArchiveBudget used;
  struct archive_entry* entry = nullptr;
  for (;;) {
    const int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return std::unexpected(wpArchiveError(a.get(), "read archive"));
    if (++used.entries > limits.maxEntries) return std::unexpected(wpArchiveTooLarge());
    const char* rawName = archive_entry_pathname(entry);
    if (rawName == nullptr) continue;
    const std::string_view name(rawName);
    // Release archives hold relative names only; an absolute one is refused like a climbing one.
    if (name.starts_with('/')) return forbidden("access denied: path outside home directory");
    const std::size_t slash = name.find('/');
    if (slash == std::string_view::npos || slash + 1 == name.size()) continue;
    const std::string joined = TRY(JoinWithin(root, name.substr(slash + 1)));
    const std::string rel = homeRelative(tree.path(), joined);
    if (CleanPath(joined) == CleanPath(root)) continue;
    const mode_t type = archive_entry_filetype(entry);
    if (type == AE_IFDIR) {
      TRY(tree.makeDirs(rel, kWpArchiveFolderMode));
    } else if (type == AE_IFREG && archive_entry_hardlink(entry) == nullptr) {
      TRY_VOID(wpArchiveFile(a.get(), parents, tree, rel, used, limits));
    }
    // Links, devices, FIFOs and hard links are never made.
  }
  return {};
}

}  // namespace korvel::system
