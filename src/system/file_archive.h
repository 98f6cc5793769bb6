// Zip extraction and zip / tar.gz packing inside an account's home, through the descriptors of
// HomeTree: entries are written with openat beneath the home, never by path from the process's
// working folder, and link entries are never created.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "system/account_files.h"

namespace korvel::system {

inline constexpr std::uint64_t kUnzipMaxEntries = 200000;
inline constexpr std::uint64_t kUnzipMaxBytes = 21474836480ULL;  // 20 GiB of declared sizes

// Extracts the zip archive archiveRel into destRel (home-relative paths). The entry count and
// the sum of declared sizes are checked before anything is written; an entry whose name leaves
// the destination stops the extraction there. Folders are made 0750, files get the recorded
// permission bits masked by 0755 (0644 when that leaves nothing).
Result<void> unzipArchive(const HomeTree& tree, std::string_view archiveRel, std::string_view destRel);

enum class ArchiveFormat { Zip, TarGzip };

// Packs items (home-relative) into archiveRel, entry names relative to baseRel. Only folders and
// regular files are stored; the archive being written is never packed into itself.
Result<void> packFiles(const HomeTree& tree, ArchiveFormat format, std::string_view archiveRel,
                       std::string_view baseRel, const std::vector<std::string>& itemRels);

// The lexical path of item relative to base, both home-relative ("a/b" from "a/c" is "../b").
std::string relativeEntryName(std::string_view base, std::string_view item);

}  // namespace korvel::system
