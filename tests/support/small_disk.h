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
  // A mounted file system of `bytes` (rounded up to whole pages by the kernel).
  static Result<std::unique_ptr<SmallDisk>> Mount(std::uint64_t bytes);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  explicit SmallDisk(TempDir dir) : dir_(std::move(dir)) {}
  TempDir dir_;
};

}  // namespace korvel::testing
