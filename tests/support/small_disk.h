// A file system of a chosen size for tests of what the panel does when the disk is nearly full:
// a tmpfs mounted on a folder of its own (it takes memory only for what is written to it) and
// unmounted when the owner goes. Mounting needs root; tests skip without it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "common/error.h"
#include "support/temp_dir.h"

namespace korvel::testing {

class SmallDisk {
 public:
  // A mounted file system of `bytes` (rounded up to whole pages by the kernel), on a folder of
  // its own, or on `at` (an existing folder whose contents it hides) with its root owned by
  // uid:gid.
  static Result<std::unique_ptr<SmallDisk>> Mount(std::uint64_t bytes);
  static Result<std::unique_ptr<SmallDisk>> MountOn(const std::filesystem::path& at, std::uint64_t bytes, unsigned uid,
                                                    unsigned gid);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  const std::filesystem::path& path() const { return at_; }

 private:
  SmallDisk(TempDir dir, std::filesystem::path at) : dir_(std::move(dir)), at_(std::move(at)) {}
  TempDir dir_;  // empty when mounted on a folder of the caller's
  std::filesystem::path at_;
};

}  // namespace korvel::testing
