/*
 * Mounts a tmpfs and ties it to an owner object whose destructor unmounts it. The destructor's
 * body runs before the TempDir member is destroyed, so the mount is detached before its folder is
 * removed. If the mount itself fails, no owner is made, and the local TempDir removes the folder
 * again.
 */
#include "support/small_disk.h"

#include <sys/mount.h>

#include <fmt/format.h>

#include <cerrno>

namespace korvel::testing {

namespace {

Result<void> smallDiskMount(const std::filesystem::path& at, const std::string& options) {
  if (::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    return failErrno("mount tmpfs on", at.string());
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<SmallDisk>> SmallDisk::Mount(std::uint64_t bytes) {
  TempDir dir("korvel-small-disk-");
  TRY_VOID(smallDiskMount(dir.path(), fmt::format("size={},mode=0755", bytes)));
  // Copied before dir is moved from, because a moved-from TempDir has an empty path.
  std::filesystem::path at = dir.path();
  return std::unique_ptr<SmallDisk>(new SmallDisk(std::move(dir), std::move(at)));
}

Result<std::unique_ptr<SmallDisk>> SmallDisk::MountOn(const std::filesystem::path& at, std::uint64_t bytes,
                                                      unsigned uid, unsigned gid) {
  TRY_VOID(smallDiskMount(at, fmt::format("size={},mode=0750,uid={},gid={}", bytes, uid, gid)));
  return std::unique_ptr<SmallDisk>(new SmallDisk(TempDir(), at));
}

SmallDisk::~SmallDisk() {
  // Lazily, so that a file a failed test left open cannot keep the folder from being removed.
  ::umount2(at_.c_str(), MNT_DETACH);
}

}  // namespace korvel::testing
