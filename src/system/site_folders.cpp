#include "system/site_folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>  // renameat2, RENAME_NOREPLACE
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/log.h"
#include "system/account_files.h"
#include "system/host_form.h"
#include "system/linux_user.h"
#include "system/safety.h"
#include "system/user_runner.h"

namespace korvel::system {
namespace {

constexpr mode_t kSiteFolderMode = 0750;

// The folder as a path relative to the account's home; BadInput when it is not inside the home.
// The home itself gives "".
Result<std::string> siteFolderRel(std::string_view username, std::string_view folder) {
  TRY_VOID(CheckUsername(username));
  const std::string home = HomeDir(username);
  if (!IsWithin(home, folder)) return badInput("document root outside account home");
  return homeRelative(home, folder);
}

void siteFoldersMock(std::string_view what) {
  if (devMode()) log::stdoutLine(fmt::format("[MOCK] {}", what));
}

// --- The web server's access ---

// What a folder is to the web server: one it passes on the way down, the one it serves, or one
// below that (which gets the group but keeps the owner's choice of group bits).
enum class SiteFoldersRole { Passage, Served, Inside };

struct SiteFoldersOwner {
  uid_t uid = 0;
  gid_t webGroup = 0;
  dev_t device = 0;  // the home's file system; the walk of a tree stays on it
};

mode_t siteFoldersWantedMode(const struct stat& info, SiteFoldersRole role) {
  const mode_t mode = info.st_mode & 07777;
  if (!S_ISDIR(info.st_mode)) return mode & ~(S_IWGRP | S_ISUID | S_ISGID);
  const mode_t kept = mode & ~S_IWGRP;
  switch (role) {
    case SiteFoldersRole::Passage:
      return kept | S_IXGRP;
    case SiteFoldersRole::Served:
      return kept | S_ISGID | S_IRGRP | S_IXGRP;
    case SiteFoldersRole::Inside:
      return kept | S_ISGID;
  }
  return kept;
}

// Gives the opened entry the web server's group and the role's mode. Only the account's own
// entries: what belongs to anyone else is refused.
Result<void> siteFoldersGrant(int fd, const std::string& shown, const SiteFoldersOwner& owner, SiteFoldersRole role) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(homeFileError("stat", shown, errno));
  if (!S_ISDIR(info.st_mode) && !(role == SiteFoldersRole::Inside && S_ISREG(info.st_mode))) {
    return forbidden(fmt::format("{} is not a folder", shown));
  }
  if (info.st_uid != owner.uid) return forbidden(fmt::format("{} does not belong to the account", shown));
  // A file system the account mounted over a folder during the walk is not the home's.
  if (role == SiteFoldersRole::Inside && info.st_dev != owner.device) {
    return forbidden(fmt::format("{} lies on another file system", shown));
  }
  const mode_t mode = info.st_mode & 07777;
  const mode_t wanted = siteFoldersWantedMode(info, role);
  const bool regroup = info.st_gid != owner.webGroup;
  if (regroup && ::fchown(fd, static_cast<uid_t>(-1), owner.webGroup) != 0) {
    return std::unexpected(homeFileError("chown", shown, errno));
  }
  // After the chown, which may have dropped set-id bits of its own accord.
  if ((regroup || wanted != mode) && ::fchmod(fd, wanted) != 0) {
    return std::unexpected(homeFileError("chmod", shown, errno));
  }
  return {};
}

// One element below an open folder, never through a link: a link fails the open (ELOOP), a
// file fails O_DIRECTORY (ENOTDIR).
Result<FileDescriptor> siteFoldersOpenFolder(int dirFd, const std::string& name, const std::string& shown) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return badInput(fmt::format("{}: not a plain folder name", shown));
  }
  FileDescriptor fd(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() >= 0) return fd;
  if (errno == ELOOP || errno == ENOTDIR) return forbidden(fmt::format("{} is a link or not a folder", shown));
  return std::unexpected(homeFileError("open", shown, errno));
}

std::vector<std::string> siteFoldersNames(int dirFd) {
  std::vector<std::string> names;
  const int copy = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return names;
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    ::close(copy);
    return names;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

// Each level of the walk holds one descriptor and one frame: an account's tree nested deeper than
// any site needs must not exhaust either.
constexpr int kSiteFoldersMaxDepth = 128;

// Everything the account owns below the open folder, on the home's file system. An entry that
// changes under the walk (renamed, swapped for a link) is passed over; the first failure of a
// change is returned after the rest was done.
Result<void> siteFoldersGrantTree(int dirFd, const std::string& shown, const SiteFoldersOwner& owner, int depth = 0) {
  if (depth >= kSiteFoldersMaxDepth) {
    return forbidden(fmt::format("{} lies deeper than {} folders; left as it is", shown, kSiteFoldersMaxDepth));
  }
  Result<void> first;
  for (const std::string& name : siteFoldersNames(dirFd)) {
    std::string child = shown;
    child.append("/").append(name);
    struct stat info {};
    if (::fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (info.st_uid != owner.uid || info.st_dev != owner.device) continue;
    Result<void> done;
    if (S_ISDIR(info.st_mode)) {
      const FileDescriptor fd(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (fd.get() < 0) continue;
      done = siteFoldersGrant(fd.get(), child, owner, SiteFoldersRole::Inside);
      if (done) done = siteFoldersGrantTree(fd.get(), child, owner, depth + 1);
    } else if (S_ISREG(info.st_mode)) {
      // O_NONBLOCK: an entry swapped for a FIFO meanwhile cannot hang the open.
      const FileDescriptor fd(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
      if (fd.get() < 0) continue;
      done = siteFoldersGrant(fd.get(), child, owner, SiteFoldersRole::Inside);
    }
    if (!done && first) first = std::move(done);
  }
  return first;
}

std::vector<std::string> siteFoldersElements(std::string_view rel) {
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (pos < rel.size()) {
    const std::size_t end = std::min(rel.find('/', pos), rel.size());
    if (end > pos) parts.emplace_back(rel.substr(pos, end - pos));
    pos = end + 1;
  }
  return parts;
}

Result<void> openSiteFolderOnHost(std::string_view username, const std::string& rel, SiteFolderReach reach) {
  const Identity id = TRY(accountIdentity(username));
  const gid_t webGroup = TRY(WebServerGroupId());
  std::string shown = CleanPath(HomeDir(username));
  FileDescriptor dir(::open(shown.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return forbidden(fmt::format("{} is a link or not a folder", shown));
    return std::unexpected(homeFileError("open", shown, errno));
  }
  struct stat home {};
  if (::fstat(dir.get(), &home) != 0) return std::unexpected(homeFileError("stat", shown, errno));
  const SiteFoldersOwner owner{id.uid, webGroup, home.st_dev};
  const std::vector<std::string> elements = siteFoldersElements(rel);
  TRY_VOID(
      siteFoldersGrant(dir.get(), shown, owner, elements.empty() ? SiteFoldersRole::Served : SiteFoldersRole::Passage));
  for (std::size_t i = 0; i < elements.size(); ++i) {
    shown += "/" + elements[i];
    dir = TRY(siteFoldersOpenFolder(dir.get(), elements[i], shown));
    const bool last = i + 1 == elements.size();
    TRY_VOID(siteFoldersGrant(dir.get(), shown, owner, last ? SiteFoldersRole::Served : SiteFoldersRole::Passage));
  }
  if (reach == SiteFolderReach::Tree) return siteFoldersGrantTree(dir.get(), shown, owner);
  return {};
}

}  // namespace

Result<void> OpenSiteFolderToWebServer(std::string_view username, std::string_view folder, SiteFolderReach reach) {
  const std::string rel = TRY(siteFolderRel(username, folder));
  if (devMode()) return {};
  return openSiteFolderOnHost(username, rel, reach);
}

Result<void> MakeSiteFolder(std::string_view username, std::string_view folder) {
  const std::string rel = TRY(siteFolderRel(username, folder));
  siteFoldersMock(fmt::format("Creating site folder: {}", CleanPath(folder)));
  TRY_VOID(AsUser(username, [&]() -> Result<void> {
    const HomeTree tree = TRY(HomeTree::open(HomeDir(username)));
    TRY(tree.makeDirs(rel, kSiteFolderMode));
    return {};
  }));
  return OpenSiteFolderToWebServer(username, folder);
}

Result<void> MoveSiteFolder(std::string_view username, std::string_view from, std::string_view to) {
  const std::string source = TRY(siteFolderRel(username, from));
  const std::string dest = TRY(siteFolderRel(username, to));
  if (source.empty() || dest.empty()) return badInput("the home folder cannot be moved");
  siteFoldersMock(fmt::format("Moving site folder: {} -> {}", CleanPath(from), CleanPath(to)));
  return AsUser(username, [&]() -> Result<void> {
    const HomeTree tree = TRY(HomeTree::open(HomeDir(username)));
    const ParentAndLeaf a = TRY(tree.openParent(source));
    const ParentAndLeaf b = TRY(tree.openParent(dest));
    // NOREPLACE: a rename onto an empty folder would otherwise silently swallow it.
    if (::renameat2(a.dir.get(), a.leaf.c_str(), b.dir.get(), b.leaf.c_str(), RENAME_NOREPLACE) != 0) {
      return std::unexpected(homeFileError("rename", CleanPath(from), errno));
    }
    return {};
  });
}

Result<void> RemoveSiteFolder(std::string_view username, std::string_view folder) {
  const std::string rel = TRY(siteFolderRel(username, folder));
  if (rel.empty()) return badInput("the home folder cannot be removed");
  siteFoldersMock(fmt::format("Removing site folder: {}", CleanPath(folder)));
  return AsUser(username, [&]() -> Result<void> {
    const HomeTree tree = TRY(HomeTree::open(HomeDir(username)));
    Result<void> removed = removeTree(tree, rel);
    if (!removed && removed.error().kind() == ErrorKind::NotFound) return {};
    return removed;
  });
}

bool SiteFileExists(std::string_view username, std::string_view folder, std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos) return false;
  Result<std::string> rel = siteFolderRel(username, folder);
  if (!rel) return false;
  Result<HomeTree> tree = HomeTree::open(HomeDir(username));
  if (!tree) return false;
  const std::string path = rel->empty() ? std::string(name) : *rel + "/" + std::string(name);
  return tree->status(path, false).has_value();
}

}  // namespace korvel::system
