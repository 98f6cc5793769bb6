// Unpacking a release archive (a gzip-compressed tar under one top-level folder) into a site's
// folder. Every file and folder is created beneath the opened site folder with a resolution that
// refuses every symbolic link (RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS), so neither a link in the
// archive nor one the account planted in the folder leads a write anywhere else; link and device
// entries are skipped; an entry that would land outside the folder stops the whole extraction.
// Callers run it as the account's user.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.h"

namespace korvel::system {

// What one archive may hold: entries of any kind, and bytes of file content.
struct TarExtractLimits {
  std::uint64_t maxEntries = 50000;
  std::uint64_t maxBytes = std::uint64_t{512} << 20;
};

// Reads the archive from archiveFd (its current position onwards) and writes each entry, its
// first path element removed, below the folder open as rootFd (root is its path, for the
// confinement check and messages): folders 0750, files 0640 (an existing file of the same name is
// truncated and rewritten). An entry name that leaves the folder (or is absolute) fails with
// JoinWithin's error; a symbolic link met on the way fails the extraction; an archive over the
// limits fails with "archive too large".
Result<void> extractTarGzStrip1(int archiveFd, int rootFd, std::string_view root, const TarExtractLimits& limits = {});

}  // namespace korvel::system
