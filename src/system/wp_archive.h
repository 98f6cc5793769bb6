// Unpacking a release archive (a gzip-compressed tar under one top-level folder) into a site's
// folder inside an account's home. Every file and folder is created beneath the opened home
// (HomeTree), never through a link; link and device entries are skipped; an entry that would
// land outside the site folder stops the whole extraction. Callers run it as the account's user.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.h"
#include "system/account_files.h"

namespace korvel::system {

// What one archive may hold: entries of any kind, and bytes of file content.
struct TarExtractLimits {
  std::uint64_t maxEntries = 50000;
  std::uint64_t maxBytes = std::uint64_t{1} << 30;
};

// Reads the archive from archiveFd (its current position onwards) and writes each entry, its
// first path element removed, below rootRel (home-relative): folders 0750, files 0640 (an existing
// file of the same name is truncated and rewritten). An entry name that leaves the site folder
// fails with JoinWithin's error; an archive over the limits fails with "archive too large".
Result<void> extractTarGzStrip1(int archiveFd, const HomeTree& tree, std::string_view rootRel,
                                const TarExtractLimits& limits = {});

}  // namespace korvel::system
