#include "support/small_disk.h"

#include <sys/mount.h>

#include <fmt/format.h>

#include <cerrno>

namespace korvel::testing {

Result<std::unique_ptr<SmallDisk>> SmallDisk::Mount(std::uint64_t bytes) {
  TempDir dir("korvel-small-disk-");
  const std::string options = fmt::format("size={},mode=0755", bytes);
  if (::mount("tmpfs", dir.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    return failErrno("mount tmpfs on", dir.string());
  }
  return std::unique_ptr<SmallDisk>(new SmallDisk(std::move(dir)));
}

SmallDisk::~SmallDisk() {
  // Lazily, so that a file a failed test left open cannot keep the folder from being removed.
  ::umount2(dir_.path().c_str(), MNT_DETACH);
}

}  // namespace korvel::testing
