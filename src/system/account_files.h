// File work inside one hosting account's home, done through descriptors anchored at the home.
//
// Every path is resolved with openat2(RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS) relative to the
// opened home, so neither "..", an absolute link nor a relative link that climbs out can lead the
// kernel outside it, whatever the account user planted (the check is made by the kernel during
// the walk, so a link swapped in between a check and a use changes nothing). Links that stay
// inside the home are followed where the operation reads through links (a file opened in the
// editor, a searched file); operations that act on the name itself (delete, copy source, listing
// metadata, rename) never follow the last element. RESOLVE_NO_SYMLINKS was not chosen: it would
// refuse every link an account keeps for its own sites (current -> releases/42), which break no
// confinement. Callers run these as the account's user (AsUser), so the kernel's permission
// checks are the user's too.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "system/files.h"

namespace korvel::system {

// The home-relative form of a path JoinWithin(home, ...) returned: "" for the home itself.
std::string homeRelative(std::string_view home, std::string_view joined);

// A folder opened as a parent plus the name of the element inside it.
struct ParentAndLeaf {
  FileDescriptor dir;
  std::string leaf;
};

// One account's home, opened once per request.
class HomeTree {
 public:
  // Opens the home folder (never through a link).
  static Result<HomeTree> open(const std::string& home);

  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }

  // openat2 beneath the home; rel is home-relative ("" is the home). followLast false adds
  // O_NOFOLLOW (with O_PATH that opens a link itself).
  Result<FileDescriptor> openBeneath(std::string_view rel, int flags, mode_t mode = 0, bool followLast = true) const;
  // The folder holding rel, opened beneath the home, and rel's last element. rel "" fails.
  Result<ParentAndLeaf> openParent(std::string_view rel) const;
  // Creates rel and its missing parents with mode, one element at a time beneath the home.
  // chmodLast also sets the mode of the last folder when it already existed.
  Result<FileDescriptor> makeDirs(std::string_view rel, mode_t mode, bool chmodLast = false) const;
  // Metadata of rel; follow false: of a link itself.
  Result<struct stat> status(std::string_view rel, bool follow) const;

 private:
  HomeTree(FileDescriptor fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  FileDescriptor fd_;
  std::string path_;
};

// "<op> <path>: <reason>" for a failed system call on a home path.
Error homeFileError(std::string_view op, std::string_view path, int err);

// --- Operations of the file manager (rel paths are home-relative, already confined) ---

// One level of a folder: the names side by side in one buffer, so a folder of a hundred
// thousand entries costs a few allocations rather than one per entry.
struct FolderListing {
  struct Entry {
    std::size_t nameOffset = 0;
    std::size_t nameLength = 0;
    std::int64_t size = 0;
    bool isDir = false;
    struct timespec modTime {};
  };
  std::string names;
  std::vector<Entry> entries;

  std::string_view name(const Entry& entry) const { return {names.data() + entry.nameOffset, entry.nameLength}; }
};
// One level of a folder, links described by themselves; entries whose metadata cannot be read
// are left out. Unsorted.
Result<FolderListing> listFolder(const HomeTree& tree, std::string_view rel);

// Where a write to rel lands: rel itself, or, when its last element is a symbolic link, the
// entry the link (or a chain of links) names, as a home-relative path that openBeneath walks
// (".." left for the kernel to resolve beneath the home). A site keeps wp-config.php as a link
// to a shared copy; saving it must change that copy and keep the link. A link whose target
// leaves the home (an absolute path elsewhere, ".." out, a chain that ends outside) is refused
// with "<path>: the link leads outside the home directory", a loop with ELOOP. The target need
// not exist: a dangling link inside the home is written by creating its target, when the
// target's folder exists.
Result<std::string> writeTarget(const HomeTree& tree, std::string_view rel);

// What a write does with a symbolic link standing at its name: replace it by the new file, or
// write through it to its target inside the home (writeTarget), as an editor saving a file does.
enum class LinkAtName { Replace, WriteThrough };

// Writes a file by a temporary file in the same folder and a rename over the target, so a
// failure (a full disk) leaves the old file whole. An existing regular file keeps its mode;
// a new one is created with newMode (the process's file-creation mask applies). fill writes
// the bytes to the descriptor.
Result<void> replaceFileAt(const HomeTree& tree, std::string_view rel, mode_t newMode,
                           const std::function<Result<void>(int fd)>& fill, LinkAtName link = LinkAtName::Replace);
Result<void> writeWholeFile(const HomeTree& tree, std::string_view rel, std::string_view content, mode_t newMode,
                            LinkAtName link = LinkAtName::Replace);

// Creates rel as a new empty file, 0644 less the creation mask; any entry already of that name,
// a link included, fails ("open <path>: File exists").
Result<void> createEmptyFileIn(const HomeTree& tree, std::string_view rel);

enum class RenameTarget { Replace, Keep };

// Renames from to to, both beneath the home, neither's last element followed (a link is moved
// as itself). With Replace, what to named before is replaced as rename(2) does; with Keep, an
// existing to is left alone and the rename fails with a Conflict error. A failed rename is
// "rename <from's path>: <reason>".
Result<void> renameIn(const HomeTree& tree, std::string_view from, std::string_view to,
                      RenameTarget target = RenameTarget::Replace);

// Removes rel and everything below it without following links; a missing target is success.
Result<void> removeTree(const HomeTree& tree, std::string_view rel);

// The bytes of a regular file copied from one descriptor to another (copy_file_range, falling
// back to read/write).
Result<void> copyBytes(int from, int to, std::string_view what);

// Copies a regular file (not followed when a link) to dest, created or truncated with 0644;
// refuses a destination that is the source itself.
Result<void> copyFileIn(const HomeTree& tree, std::string_view source, std::string_view dest);
// Copies a folder tree into dest (merging into an existing folder); links and special files are
// skipped; refuses a destination that is the source or lies below it.
Result<void> copyFolderIn(const HomeTree& tree, std::string_view source, std::string_view dest);

// Reads at most limit bytes of an open regular file; the caller took its size from fstat.
Result<std::string> readUpTo(int fd, std::uint64_t limit, std::string_view what);

// Opens rel beneath the home for reading as a searchable file: O_NONBLOCK (a FIFO cannot hang
// the open), then fstat of what was opened, regular files only. The stat is returned with it.
struct OpenedFile {
  FileDescriptor fd;
  struct stat info {};
};
Result<OpenedFile> openRegularBeneath(const HomeTree& tree, std::string_view rel);
// The same for one entry of an open folder (followLast as for openBeneath, still beneath the home).
Result<OpenedFile> openRegularAt(int dirFd, std::string_view name);

}  // namespace korvel::system
