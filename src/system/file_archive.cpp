/*
 * Unpacks zip files into a home tree and packs parts of that tree into zip or gzipped tar files.
 * Extraction passes over the archive twice on one descriptor: checkZipLimits walks the headers
 * first, then a second reader hands file entries to extractFile. Packing runs inside the callback
 * given to replaceFileAt, where packItems feeds the items to a Packer that recurses through
 * folders by descriptor. The Packer holds the chosen output and the identities of files to leave
 * out. Output is finished inside that callback, so a late failure is still reported to
 * replaceFileAt.
 */
#include "system/file_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "common/fd_io.h"
#include "common/text.h"
#include "system/safety.h"
#include "system/zip_writer.h"

namespace korvel::system {
namespace {

// 256 KiB, used for reading zips, for copying file data and for the tar output blocks.
constexpr std::size_t kArchiveChunk = std::size_t{1} << 18;

// Runs on early returns through TRY as well. libarchive leaves a descriptor it was handed open, so
// the caller still owns the file.
struct ArchiveReadCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
// The result of the free is dropped here, so packFiles calls archive_write_close itself to learn
// of flush errors.
struct ArchiveWriteCloser {
  void operator()(archive* a) const { archive_write_free(a); }
};
using ReadArchive = std::unique_ptr<archive, ArchiveReadCloser>;
using WriteArchive = std::unique_ptr<archive, ArchiveWriteCloser>;

// The error string is null when none was recorded, and a std::string must not be built from null.
std::string archiveText(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "archive error";
}

Result<ReadArchive> openZipReader(int fd) {
  // Both passes of unzipArchive share one file offset, and the first leaves it wherever reading
  // stopped.
  if (::lseek(fd, 0, SEEK_SET) != 0) return failErrno("seek archive");
  ReadArchive a(archive_read_new());
  if (!a) return internal("cannot allocate an archive reader");
  archive_read_support_format_zip_seekable(a.get());
  if (archive_read_open_fd(a.get(), fd, kArchiveChunk) != ARCHIVE_OK) {
    return internal("zip: not a valid zip file: " + archiveText(a.get()));
  }
  return a;
}

std::string entryName(archive_entry* entry) {
  // The UTF-8 form is null when the stored name cannot be converted; the raw bytes serve then.
  if (const char* utf8 = archive_entry_pathname_utf8(entry)) return utf8;
  if (const char* raw = archive_entry_pathname(entry)) return raw;
  return {};
}

// Empty elements are dropped: "/a//b/" gives "a" and "b". The views point into rel, which must
// outlive them.
std::vector<std::string_view> pathElements(std::string_view rel) {
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (pos < rel.size()) {
    // For the last element find gives npos; min turns it into the end of rel, and pos then passes
    // the end and stops the loop.
    const std::size_t end = std::min(rel.find('/', pos), rel.size());
    if (end > pos) parts.push_back(rel.substr(pos, end - pos));
    pos = end + 1;
  }
  return parts;
}

// Folders and links count as entries too: with a limit of 200000, the 200001st header is refused.
Result<void> checkZipLimits(int fd) {
  ReadArchive a = TRY(openZipReader(fd));
  std::uint64_t entries = 0;
  std::uint64_t declared = 0;
  bool tooLarge = false;
  archive_entry* entry = nullptr;
  for (;;) {
    const int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return internal("zip: " + archiveText(a.get()));
    if (++entries > kUnzipMaxEntries) return badInput("archive has too many entries");
    if (archive_entry_size_is_set(entry) != 0) {
      const la_int64_t size = archive_entry_size(entry);
      const std::uint64_t bytes = size > 0 ? static_cast<std::uint64_t>(size) : 0;
      // The flag is kept apart from the sum because a wrapped sum can look small again. The walk
      // goes on, so a damaged header or an excess of entries is reported ahead of the size.
      if (__builtin_add_overflow(declared, bytes, &declared) || declared > kUnzipMaxBytes) tooLarge = true;
    }
  }
  if (tooLarge) return badInput("archive is too large when extracted");
  return {};
}

// The reader must stand on entry, since archive_read_data delivers the data of the current header.
Result<void> extractFile(const HomeTree& tree, archive* a, archive_entry* entry, const std::string& rel,
                         const std::string& name) {
  FileDescriptor parent = TRY(tree.makeDirs(text::relativeParent(rel), 0750));
  // 0666 becomes 0644 and 0777 becomes 0755, while 0022 leaves 0 and takes the fallback. The mode
  // counts only when openat creates the file, and the umask still narrows it.
  mode_t mode = archive_entry_perm(entry) & 0755;
  if (mode == 0) mode = 0644;
  const std::string leaf(text::pathLeaf(rel));
  // O_NOFOLLOW makes a link at the leaf fail instead of being written through. O_NONBLOCK keeps a
  // FIFO without a reader from hanging the open; the fstat below turns away other kinds.
  FileDescriptor out(
      ::openat(parent.get(), leaf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
  if (out.get() < 0) return std::unexpected(homeFileError("open", tree.path() + "/" + rel, errno));
  struct stat info {};
  if (::fstat(out.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return internal(fmt::format("{} is not a regular file", rel));
  }
  // A zip entry may come without a size in its header, so "not declared" is kept apart from a
  // declared 0.
  const bool bounded = archive_entry_size_is_set(entry) != 0;
  const std::uint64_t declared =
      bounded ? static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0)) : 0;
  std::vector<char> buffer(kArchiveChunk);
  std::uint64_t written = 0;
  for (;;) {
    const la_ssize_t n = archive_read_data(a, buffer.data(), buffer.size());
    if (n < 0) return internal(fmt::format("zip: {}: {}", name, archiveText(a)));
    if (n == 0) break;
    written += static_cast<std::uint64_t>(n);
    // Tested before the write, so the excess chunk does not reach the file: with 10 bytes
    // declared, a chunk of 12 is refused whole. The sum accepted by checkZipLimits relies on this.
    // Shorter data is accepted.
    if (bounded && written > declared) return internal(fmt::format("zip: {}: data longer than declared", name));
    TRY_VOID(writeAll(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n))));
  }
  return {};
}

// Writes the entries of one walk into an archive: zip entries through ZipWriter, tar entries
// through libarchive.
class Packer {
 public:
  // One of tar and zip is null, and a non-null zip_ selects the zip path. Both are borrowed and
  // must outlive the Packer. The buffer serves the tar copy loop; ZipWriter gets the descriptor
  // instead.
  Packer(archive* tar, ZipWriter* zip, dev_t selfDev, ino_t selfIno)
      : tar_(tar), zip_(zip), selfDev_(selfDev), selfIno_(selfIno) {
    if (tar_ != nullptr) buffer_.resize(kArchiveChunk);
  }

  // The file the new archive replaces is left out as well: it is not part of what is packed.
  void alsoSkip(dev_t dev, ino_t ino) {
    replacedDev_ = dev;
    replacedIno_ = ino;
    skipReplaced_ = true;
  }

  // name is what the archive stores, shown is the path for error messages, and leaf is looked up
  // in parentFd.
  Result<void> pack(int parentFd, const std::string& leaf, const std::string& name, const std::string& shown) {
    struct stat info {};
    if (::fstatat(parentFd, leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected(homeFileError("lstat", shown, errno));
    }
    if (S_ISDIR(info.st_mode)) {
      FileDescriptor dir(::openat(parentFd, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (dir.get() < 0) return std::unexpected(homeFileError("open", shown, errno));
      return packFolder(dir.get(), info, name, shown);
    }
    if (!S_ISREG(info.st_mode)) return {};
    FileDescriptor file(::openat(parentFd, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) return std::unexpected(homeFileError("open", shown, errno));
    // The name may lead to another file by the time it is opened, so type, identity and size are
    // taken again from the descriptor. The header then describes the file that is read.
    if (::fstat(file.get(), &info) != 0) return std::unexpected(homeFileError("stat", shown, errno));
    if (!S_ISREG(info.st_mode)) return {};
    // Device and inode identify a file under whatever name it is met, hard links included.
    if (info.st_dev == selfDev_ && info.st_ino == selfIno_) return {};
    if (skipReplaced_ && info.st_dev == replacedDev_ && info.st_ino == replacedIno_) return {};
    if (zip_ != nullptr) return zip_->addFile(name, info, file.get(), shown);
    TRY_VOID(tarHeader(info, name));
    // The header has promised st_size bytes, so reading stops there even if the file grows. With
    // full reads, 600000 bytes go out as 262144, 262144 and 75712.
    std::uint64_t left = static_cast<std::uint64_t>(info.st_size);
    while (left > 0) {
      const ssize_t n = ::read(file.get(), buffer_.data(), std::min<std::uint64_t>(left, buffer_.size()));
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(homeFileError("read", shown, errno));
      }
      if (n == 0) break;  // shrank meanwhile: the writer pads the rest
      if (archive_write_data(tar_, buffer_.data(), static_cast<std::size_t>(n)) < 0) {
        return internal("write archive: " + archiveText(tar_));
      }
      left -= static_cast<std::uint64_t>(n);
    }
    return {};
  }

  // The folder's entry goes in ahead of its children. A zip marks a folder by the trailing slash,
  // a tar by the file type in the header. dirFd stays in use until the last child is packed.
  Result<void> packFolder(int dirFd, const struct stat& info, const std::string& name, const std::string& shown) {
    if (zip_ != nullptr) {
      TRY_VOID(zip_->addFolder(name + "/", info));
    } else {
      TRY_VOID(tarHeader(info, name));
    }
    for (const std::string& child : TRY(sortedNames(dirFd, shown))) {
      // Below "." a child keeps its bare name, "a.txt"; below "docs" it becomes "docs/a.txt".
      TRY_VOID(pack(dirFd, child, name == "." ? child : fmt::format("{}/{}", name, child),
                    fmt::format("{}/{}", shown, child)));
    }
    return {};
  }

 private:
  static Result<std::vector<std::string>> sortedNames(int dirFd, const std::string& shown) {
    // closedir closes the descriptor given to fdopendir, so a duplicate is listed and dirFd stays
    // open for the lookups in pack.
    const int copy = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    DIR* dir = copy >= 0 ? ::fdopendir(copy) : nullptr;
    if (dir == nullptr) {
      // Saved first, because close may overwrite errno.
      const int err = errno;
      if (copy >= 0) ::close(copy);
      return std::unexpected(homeFileError("open", shown, err));
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view n(entry->d_name);
      if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(dir);
    // readdir gives no fixed order; sorting makes the order of entries repeatable.
    std::sort(names.begin(), names.end());
    return names;
  }

  Result<void> tarHeader(const struct stat& info, const std::string& name) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), archive_entry_free);
    archive_entry_copy_pathname(entry.get(), name.c_str());
    archive_entry_set_filetype(entry.get(), S_ISDIR(info.st_mode) ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(entry.get(), info.st_mode & 07777);
    // A folder has an st_size of its own but no data follows its header, so it must declare 0.
    archive_entry_set_size(entry.get(), S_ISDIR(info.st_mode) ? 0 : info.st_size);
    archive_entry_set_mtime(entry.get(), info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
    if (archive_write_header(tar_, entry.get()) < ARCHIVE_WARN) return internal("write archive: " + archiveText(tar_));
    return {};
  }

  archive* tar_;
  ZipWriter* zip_;
  dev_t selfDev_;
  ino_t selfIno_;
  // Meaningful only once skipReplaced_ is set.
  dev_t replacedDev_ = 0;
  ino_t replacedIno_ = 0;
  bool skipReplaced_ = false;
  std::vector<char> buffer_;
};

Result<void> packItems(const HomeTree& tree, Packer& packer, std::string_view baseRel,
                       const std::vector<std::string>& itemRels) {
  for (const std::string& item : itemRels) {
    const std::string name = relativeEntryName(baseRel, item);
    const std::string shown = tree.path() + (item.empty() ? "" : "/" + item);
    // An empty item is the home itself, which has no parent to look it up in, so its own
    // descriptor goes straight to packFolder.
    if (item.empty()) {
      struct stat info {};
      if (::fstat(tree.fd(), &info) != 0) return std::unexpected(homeFileError("stat", shown, errno));
      TRY_VOID(packer.packFolder(tree.fd(), info, name, shown));
      continue;
    }
    ParentAndLeaf parent = TRY(tree.openParent(item));
    TRY_VOID(packer.pack(parent.dir.get(), parent.leaf, name, shown));
  }
  return {};
}

}  // namespace

// Drops the shared leading elements, turns each base element left into "..", then appends the rest
// of item. From "a/b/c", "a/d" shares one element and gives "../../d"; an item equal to base gives
// ".". Whole elements are compared, so "ab" does not share "a".
std::string relativeEntryName(std::string_view base, std::string_view item) {
  const std::vector<std::string_view> from = pathElements(base);
  const std::vector<std::string_view> to = pathElements(item);
  std::size_t common = 0;
  while (common < from.size() && common < to.size() && from[common] == to[common]) ++common;
  std::string out;
  for (std::size_t i = common; i < from.size(); ++i) out += out.empty() ? ".." : "/..";
  for (std::size_t i = common; i < to.size(); ++i) {
    if (!out.empty()) out += '/';
    out += to[i];
  }
  return out.empty() ? "." : out;
}

Result<void> unzipArchive(const HomeTree& tree, std::string_view archiveRel, std::string_view destRel) {
  OpenedFile zip = TRY(openRegularBeneath(tree, archiveRel));
  TRY_VOID(checkZipLimits(zip.fd.get()));
  ReadArchive a = TRY(openZipReader(zip.fd.get()));
  // A stand-in root for the lexical test: the home itself is the descriptor, not a path.
  const std::string dest = CleanPath("/home/" + std::string(destRel));
  archive_entry* entry = nullptr;
  for (;;) {
    const int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return internal("zip: " + archiveText(a.get()));
    const std::string name = entryName(entry);
    const bool folder = archive_entry_filetype(entry) == AE_IFDIR;
    auto joined = JoinWithin(dest, name);
    // A folder entry may name the destination itself, as "./" does, but a file cannot take its
    // place. This comes before the type test, so a link entry with an outside name also stops the
    // extraction.
    if (!joined || (*joined == CleanPath(dest) && !folder)) return badInput("illegal file path in zip: " + name);
    const std::string rel = homeRelative("/home", *joined);
    if (folder) {
      TRY(tree.makeDirs(rel, 0750));
      continue;
    }
    if (archive_entry_filetype(entry) != AE_IFREG) continue;
    TRY_VOID(extractFile(tree, a.get(), entry, rel, name));
  }
  return {};
}

Result<void> packFiles(const HomeTree& tree, ArchiveFormat format, std::string_view archiveRel,
                       std::string_view baseRel, const std::vector<std::string>& itemRels) {
  // Written under a temporary name and renamed into place: a failed packing (a full disk, an
  // unreadable file) leaves neither a half-written archive nor a lost earlier file of that name.
  std::optional<struct stat> replaced;
  {
    // If nothing has that name yet, replaced stays empty and no second file is left out.
    const ParentAndLeaf target = TRY(tree.openParent(archiveRel));
    struct stat old {};
    if (::fstatat(target.dir.get(), target.leaf.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) replaced = old;
  }
  return replaceFileAt(tree, archiveRel, 0666, [&](int fd) -> Result<void> {
    // The identity of the output is read from its descriptor, so packing knows it under its
    // temporary name.
    struct stat self {};
    if (::fstat(fd, &self) != 0 || !S_ISREG(self.st_mode)) {
      return internal(fmt::format("{} is not a regular file", archiveRel));
    }
    const auto skipReplaced = [&](Packer& packer) {
      if (replaced) packer.alsoSkip(replaced->st_dev, replaced->st_ino);
    };
    if (format == ArchiveFormat::Zip) {
      ZipWriter zip(fd);
      Packer packer(nullptr, &zip, self.st_dev, self.st_ino);
      skipReplaced(packer);
      TRY_VOID(packItems(tree, packer, baseRel, itemRels));
      return zip.finish();
    }
    WriteArchive a(archive_write_new());
    if (!a) return internal("cannot allocate an archive writer");
    archive_write_set_format_pax_restricted(a.get());
    archive_write_add_filter_gzip(a.get());
    // The option is addressed to the gzip filter by name, so the filter has to be added first.
    archive_write_set_options(a.get(), "gzip:compression-level=6");
    // Large writes to the archive file instead of libarchive's 10 KiB tape blocks; the last block
    // is not padded.
    archive_write_set_bytes_per_block(a.get(), static_cast<int>(kArchiveChunk));
    archive_write_set_bytes_in_last_block(a.get(), 1);
    if (archive_write_open_fd(a.get(), fd) != ARCHIVE_OK) return internal("write archive: " + archiveText(a.get()));
    Packer packer(a.get(), nullptr, self.st_dev, self.st_ino);
    skipReplaced(packer);
    TRY_VOID(packItems(tree, packer, baseRel, itemRels));
    // Closing flushes the remaining compressed data, so a full disk may show up only here.
    if (archive_write_close(a.get()) != ARCHIVE_OK) return internal("write archive: " + archiveText(a.get()));
    return {};
  });
}

}  // namespace korvel::system
