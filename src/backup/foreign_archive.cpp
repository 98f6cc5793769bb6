/*
 * Tar archives are read here as a one-way stream: openForeignTar sets up the reader,
 * eachForeignEntry walks the headers, and the data of an entry must be taken inside its callback,
 * before the next header is read. ExtractForeignTree uses that walk to unpack one subtree into a
 * home as the account's user. It judges names and link targets first as text and, for relative
 * links, again by the folder really reached. An entry that is refused goes into the report and the
 * walk goes on, while an archive that cannot be read further ends it with an error.
 */
#include "backup/foreign_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>

#include "backup/archive_restore.h"
#include "common/text.h"
#include "system/account_files.h"
#include "system/files.h"
#include "system/safety.h"
#include "system/user_runner.h"

namespace korvel::backup {
namespace {

// 256 KiB, used both as libarchive's read block and as the buffer for entry data.
constexpr std::size_t kForeignBlock = std::size_t{1} << 18;

// libarchive gives a null text when it has recorded no error, which std::string could not take.
std::string foreignArchiveText(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "archive error";
}

// Whole path parts are compared, so "a/../b" is caught and "a..b" is not. A last part without a
// slash after it is checked too.
bool foreignHasDotDot(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// Where an open folder really is, from the kernel's own record of the descriptor.
Result<std::string> foreignFolderPath(int fd) {
  const std::string link = fmt::format("/proc/self/fd/{}", fd);
  std::array<char, PATH_MAX> buffer{};
  const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
  // readlink cuts a long path short without an error and adds no end mark, so a completely filled
  // buffer is treated as a failure.
  if (n < 0 || static_cast<std::size_t>(n) >= buffer.size()) {
    return failErrno("find the folder of", link);
  }
  return std::string(buffer.data(), static_cast<std::size_t>(n));
}

// Makes the link beneath the home as the user; an existing name is left alone and refused.
// The entry's name was checked as written, but a link made earlier may stand on its way and put
// the new link elsewhere in the home, so a relative target is checked again from where the link
// really lands.
Result<void> foreignMakeLink(const system::HomeTree& tree, const std::string& rel, const std::string& target) {
  // The parent folders must exist before openParent can open the one that will hold the link.
  TRY(tree.makeDirs(text::relativeParent(rel), 0750));
  const system::ParentAndLeaf parent = TRY(tree.openParent(rel));
  // An absolute target means the same wherever the link lies, so the check in foreignEntryRefusal
  // is enough for it.
  if (!target.starts_with('/')) {
    const std::string home = TRY(foreignFolderPath(tree.fd()));
    const std::string folder = TRY(foreignFolderPath(parent.dir.get()));
    // Take the name a/b/l with target ../../x in /home/bob: as text it leads to /home/bob/x. If
    // a/b is a link to the home itself, the new link lands in /home/bob and would lead to /x, so
    // it is refused.
    if (!system::IsWithin(home, system::CleanPath(folder + "/" + target)))
      return badInput("link points out of the home");
  }
  // The link is made through the open descriptor, so it lands in the very folder whose path was
  // just checked.
  if (::symlinkat(target.c_str(), parent.dir.get(), parent.leaf.c_str()) != 0) {
    return std::unexpected(system::homeFileError("symlink", tree.path() + "/" + rel, errno));
  }
  return {};
}

}  // namespace

void ForeignArchiveFree::operator()(archive* a) const { archive_read_free(a); }

Result<ForeignReader> openForeignTar(const std::string& path) {
  // O_NOFOLLOW refuses a path whose last part is a link, and O_NONBLOCK keeps the open from
  // waiting on a FIFO that has no writer.
  const system::FileDescriptor probe(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (probe.get() < 0) return failErrno("open", path, errno, ErrorKind::BadInput);
  ForeignReader a(archive_read_new());
  if (!a) return internal("cannot allocate an archive reader");
  // Only tar is enabled, plain or packed with gzip, bzip2 or xz; other formats are not recognised.
  archive_read_support_format_tar(a.get());
  archive_read_support_format_gnutar(a.get());
  archive_read_support_filter_gzip(a.get());
  archive_read_support_filter_bzip2(a.get());
  archive_read_support_filter_xz(a.get());
  // A path of its own rather than the probe's descriptor: libarchive closes what it opens.
  if (archive_read_open_filename(a.get(), path.c_str(), kForeignBlock) != ARCHIVE_OK) {
    return badInput(fmt::format("{} is not a readable tar archive: {}", path, foreignArchiveText(a.get())));
  }
  return a;
}

// A name that cannot be turned into UTF-8 is used as its raw bytes, and one that is missing
// becomes "". Leading "./" is removed repeatedly, so "././a" and "a" match the same prefix.
std::string foreignEntryName(archive_entry* entry) {
  const char* utf8 = archive_entry_pathname_utf8(entry);
  std::string name =
      utf8 != nullptr ? utf8 : (archive_entry_pathname(entry) != nullptr ? archive_entry_pathname(entry) : "");
  while (name.starts_with("./")) name.erase(0, 2);
  return name;
}

Result<void> eachForeignEntry(archive* a, const std::function<Result<void>(archive_entry*, const std::string&)>& fn) {
  archive_entry* entry = nullptr;
  for (;;) {
    const int rc = archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) return {};
    // libarchive's codes fall as they get worse: a mere warning still hands the entry to fn, while
    // a failed or fatal header stops the walk.
    if (rc < ARCHIVE_WARN) return badInput("read archive: " + foreignArchiveText(a));
    // An error from fn ends the whole walk, so a callback that only wants to skip an entry must
    // return success.
    TRY_VOID(fn(entry, foreignEntryName(entry)));
  }
}

Result<std::string> readForeignEntry(archive* a, const std::string& name, std::size_t cap) {
  std::string data;
  std::string buffer(kForeignBlock, '\0');
  for (;;) {
    const la_ssize_t n = archive_read_data(a, buffer.data(), buffer.size());
    if (n < 0) return badInput(fmt::format("read {}: {}", name, foreignArchiveText(a)));
    if (n == 0) return data;
    // The data held never exceeds cap, so the subtraction cannot wrap. The check counts unpacked
    // bytes and comes before the append; an entry of exactly cap bytes passes.
    if (static_cast<std::size_t>(n) > cap - data.size()) {
      return badInput(fmt::format("{} is larger than {} bytes", name, cap));
    }
    data.append(buffer.data(), static_cast<std::size_t>(n));
  }
}

// An empty result means the entry is allowed. This looks at text alone: in /home/bob, the link
// www/logs may point to ../logs, which is /home/bob/logs, but not to ../../etc, which is
// /home/etc.
std::string foreignEntryRefusal(std::string_view rel, std::string_view linkTarget, std::string_view home) {
  if (rel.starts_with('/')) return "absolute name";
  if (foreignHasDotDot(rel)) return "name leaves the home";
  if (linkTarget.empty()) return {};
  const std::string from = std::string(home) + "/" + std::string(text::relativeParent(rel));
  const std::string to = linkTarget.starts_with('/') ? system::CleanPath(linkTarget)
                                                     : system::CleanPath(from + "/" + std::string(linkTarget));
  if (!system::IsWithin(home, to)) return "link points out of the home";
  return {};
}

Result<ForeignExtraction> ExtractForeignTree(const std::string& archivePath, std::string_view prefix,
                                             const std::string& home, std::string_view user, std::uint64_t sizeCap) {
  // The archive is opened before the switch to the user, so the account needs no right to read it.
  ForeignReader reader = TRY(openForeignTar(archivePath));
  ForeignExtraction report;
  std::uint64_t stated = 0;
  const std::string cleanHome = system::CleanPath(home);
  TRY_VOID(system::AsUser(user, [&]() -> Result<void> {
    const system::HomeTree tree = TRY(system::HomeTree::open(cleanHome));
    return eachForeignEntry(reader.get(), [&](archive_entry* entry, const std::string& name) -> Result<void> {
      // Returns success after noting the reason, which is what lets eachForeignEntry carry on.
      const auto refuse = [&](std::string_view why) {
        report.refused.push_back(fmt::format("{}: {}", name, why));
        return Result<void>();
      };
      // Tested before the prefix, so an absolute name is reported, whereas other names outside the
      // prefix are passed over silently.
      if (name.starts_with('/')) return refuse("absolute name");
      if (!name.starts_with(prefix)) return {};
      std::string rel = name.substr(prefix.size());
      while (!rel.empty() && rel.back() == '/') rel.pop_back();
      if (rel.empty() || rel == ".") return {};
      if (archive_entry_hardlink(entry) != nullptr) return refuse("hard link");
      const char* link = archive_entry_symlink(entry);
      const mode_t type = archive_entry_filetype(entry);
      const std::string target = link != nullptr ? link : "";
      // This must come before foreignEntryRefusal, which takes an empty target to mean that the
      // entry is no link.
      if (type == AE_IFLNK && target.empty()) return refuse("link without a target");
      if (const std::string why = foreignEntryRefusal(rel, target, cleanHome); !why.empty()) return refuse(why);
      if (type == AE_IFLNK) {
        if (auto made = foreignMakeLink(tree, rel, target); !made) return refuse(made.error().message());
        ++report.written;
        return {};
      }
      if (type != AE_IFDIR && type != AE_IFREG) return refuse("device or other special file");
      if (type == AE_IFREG && sizeCap > 0) {
        const auto size = static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0));
        // stated never passes sizeCap, so the subtraction cannot wrap. With a cap of 100, a file
        // of 60 is taken, one of 50 is refused and a later one of 30 still fits.
        if (size > sizeCap - stated) {
          return refuse(fmt::format("more than the {} bytes allowed for the files", sizeCap));
        }
        stated += size;
      }
      // The entry is renamed to its path below the prefix, so that it is written relative to the
      // home.
      archive_entry_set_pathname(entry, rel.c_str());
      if (auto written = extractZipEntry(tree, reader.get(), entry); !written) return refuse(written.error().message());
      ++report.written;
      return {};
    });
  }));
  return report;
}

}  // namespace korvel::backup
