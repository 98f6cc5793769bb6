// Integration helper: the independent reader of snapshot repositories
// (tests/support/snapshot_repo_check.py, Debian's python3 with its cryptography module).
#pragma once

#include <filesystem>
#include <span>
#include <string>

#include "common/error.h"

namespace korvel::testing {

// Runs the reader over korvel-snapshots/<server> at repoDir with the key: its "ok ..." line, or an
// error holding the fault it names.
Result<std::string> checkSnapshotRepository(const std::filesystem::path& repoDir, std::span<const unsigned char> key);

}  // namespace korvel::testing
