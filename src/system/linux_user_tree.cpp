#include "system/linux_user_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "system/files.h"
#include "system/safety.h"

namespace korvel::system {
namespace {

// Where a node of the tree lies: two folders of one mount share the device and the mount id (a
// bind mount of the same file system shares the device alone).
struct TreeNode {
  mode_t mode = 0;
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t mountId = 0;
};

// The node name names in dirFd ("" names dirFd itself), never following a link; errno on failure.
int treeNodeAt(int dirFd, const char* name, TreeNode& node) {
  struct statx info {};
  const int flags = AT_SYMLINK_NOFOLLOW | (name[0] == '\0' ? AT_EMPTY_PATH : 0);
  if (::statx(dirFd, name, flags, STATX_TYPE | STATX_INO | STATX_MNT_ID, &info) != 0) return errno;
  node.mode = info.stx_mode;
  node.device = makedev(info.stx_dev_major, info.stx_dev_minor);
  node.inode = info.stx_ino;
  node.mountId = (info.stx_mask & STATX_MNT_ID) != 0 ? info.stx_mnt_id : 0;
  return 0;
}

bool sameTreeNode(const TreeNode& a, const TreeNode& b) { return a.device == b.device && a.inode == b.inode; }
bool sameTreeMount(const TreeNode& a, const TreeNode& b) { return a.device == b.device && a.mountId == b.mountId; }

// One folder on the way down: where it lies, its name in the folder above, and the sub-folders
// still to empty.
struct TreeLevel {
  TreeNode node;
  std::string name;
  std::vector<std::string> subfolders;
};

// Depth-first, holding one descriptor at a time: a tree of any depth costs memory for the names
// on the way down, never a descriptor or a stack frame per level. The way back up goes through
// "..", checked to be the folder the walk came from.
class TreeRemoval {
 public:
  TreeRemoval(std::string root, TreeNode rootNode) : root_(std::move(root)), rootNode_(rootNode) {}

  Result<void> run(int parentFd, const std::string& leaf) {
    FileDescriptor current = enter(parentFd, leaf, rootNode_);
    if (current.get() < 0) return first_;
    levels_.push_back({rootNode_, leaf, {}});
    clearFiles(current.get(), levels_.back());
    while (true) {
      TreeLevel& level = levels_.back();
      if (!level.subfolders.empty()) {
        std::string child = std::move(level.subfolders.back());
        level.subfolders.pop_back();
        TreeNode node;
        if (const int err = treeNodeAt(current.get(), child.c_str(), node); err != 0) {
          if (err != ENOENT) note(child, "stat: " + errnoText(err));
          continue;
        }
        if (!S_ISDIR(node.mode) || !sameTreeMount(node, rootNode_)) {
          note(child, "changed during removal, left in place");
          continue;
        }
        FileDescriptor below = enter(current.get(), child, node);
        if (below.get() < 0) continue;
        current = std::move(below);
        levels_.push_back({node, std::move(child), {}});
        clearFiles(current.get(), levels_.back());
        continue;
      }
      if (levels_.size() == 1) break;
      const std::string emptied = std::move(level.name);
      levels_.pop_back();
      FileDescriptor up(::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      TreeNode upNode;
      if (up.get() < 0 || treeNodeAt(up.get(), "", upNode) != 0 || !sameTreeNode(upNode, levels_.back().node)) {
        note(emptied, "moved during removal, stopped");
        return first_;
      }
      current = std::move(up);
      if (::unlinkat(current.get(), emptied.c_str(), AT_REMOVEDIR) != 0) note(emptied, "remove: " + errnoText(errno));
    }
    current.reset();
    if (::unlinkat(parentFd, leaf.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      first(fmt::format("remove {}: {}", root_, errnoText(errno)));
    }
    return first_;
  }

 private:
  // The path of child in the current folder, for error texts.
  std::string pathOf(std::string_view child) const {
    std::string path = root_;
    for (std::size_t i = 1; i < levels_.size(); ++i) path += "/" + levels_[i].name;
    if (!child.empty()) path += "/" + std::string(child);
    return path;
  }

  void first(std::string message) {
    if (first_) first_ = internal(std::move(message));
  }
  void note(std::string_view child, std::string_view what) { first(fmt::format("remove {}: {}", pathOf(child), what)); }

  // Opens the folder name in dirFd, which must still be the node seen when it was listed.
  FileDescriptor enter(int dirFd, const std::string& name, const TreeNode& expected) {
    FileDescriptor fd(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
      note(levels_.empty() ? "" : name, "open: " + errnoText(errno));
      return fd;
    }
    TreeNode opened;
    if (treeNodeAt(fd.get(), "", opened) != 0 || !sameTreeNode(opened, expected)) {
      note(levels_.empty() ? "" : name, "changed during removal, left in place");
      return FileDescriptor();
    }
    return fd;
  }

  // Removes every entry of the folder that is not a folder (links as links) and lists its
  // sub-folders of the same mount for the walk; a mount point stays, with an error.
  void clearFiles(int dirFd, TreeLevel& level) {
    const int listFd = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    DIR* dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (dir == nullptr) {
      note("", "list: " + errnoText(errno));
      if (listFd >= 0) ::close(listFd);
      return;
    }
    while (true) {
      errno = 0;
      const dirent* entry = ::readdir(dir);
      if (entry == nullptr) {
        if (errno != 0) note("", "list: " + errnoText(errno));
        break;
      }
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      TreeNode node;
      if (const int err = treeNodeAt(dirFd, entry->d_name, node); err != 0) {
        if (err != ENOENT) note(name, "stat: " + errnoText(err));
        continue;
      }
      if (S_ISDIR(node.mode)) {
        if (sameTreeMount(node, rootNode_)) {
          level.subfolders.emplace_back(name);
        } else {
          note(name, "another file system, left in place");
        }
        continue;
      }
      if (::unlinkat(dirFd, entry->d_name, 0) != 0 && errno != ENOENT) note(name, errnoText(errno));
    }
    ::closedir(dir);
  }

  std::string root_;
  TreeNode rootNode_;
  std::vector<TreeLevel> levels_;
  Result<void> first_;
};

}  // namespace

Result<void> removeTreeNoFollow(const std::string& path) {
  const std::filesystem::path target(CleanPath(path));
  const std::string leaf = target.filename().string();
  if (leaf.empty() || leaf == "." || leaf == "..") return internal(fmt::format("remove {}: not a folder", path));
  const std::string parent = target.has_parent_path() ? target.parent_path().string() : ".";
  const FileDescriptor parentFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parentFd.get() < 0) {
    if (errno == ENOENT) return {};
    return failErrno("open", parent);
  }
  return removeTreeNoFollowAt(parentFd.get(), leaf, target.string());
}

Result<void> removeTreeNoFollowAt(int parentFd, const std::string& leaf, const std::string& shown) {
  if (leaf.empty() || leaf == "." || leaf == ".." || leaf.find('/') != std::string::npos) {
    return internal(fmt::format("remove {}: not a folder", shown));
  }
  TreeNode top;
  if (const int err = treeNodeAt(parentFd, leaf.c_str(), top); err != 0) {
    if (err == ENOENT) return {};
    return failErrno("stat", shown, err);
  }
  if (S_ISLNK(top.mode)) return internal(fmt::format("remove {}: a symbolic link, left in place", shown));
  if (!S_ISDIR(top.mode)) return internal(fmt::format("remove {}: not a folder, left in place", shown));
  return TreeRemoval(shown, top).run(parentFd, leaf);
}

}  // namespace korvel::system
