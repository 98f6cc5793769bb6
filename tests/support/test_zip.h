// Zip archives for tests, written by an independent writer (Python's zipfile) so that entries the
// panel never writes itself (links, names with "..", odd modes) can be fed to the readers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace korvel::testing {

struct TestZipEntry {
  enum class Kind { File, Folder, Symlink };
  std::string name;
  std::string data;  // a file's bytes, or a link's target
  unsigned mode = 0644;
  Kind kind = Kind::File;
  // When set, the uncompressed size the entry states instead of its data's (below 4 GiB).
  std::optional<std::uint32_t> statedSize = std::nullopt;
};

// Writes the entries, in order, deflated, into a new zip at path.
Result<void> writeTestZip(const std::string& path, const std::vector<TestZipEntry>& entries);

}  // namespace korvel::testing
