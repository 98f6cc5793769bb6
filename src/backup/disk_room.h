// Whether what a restore or a transfer brings into an account's home fits: the disk quota of the
// account's package and the free space of the file system, less the reserve the panel keeps for
// itself and the other accounts (its database, the services' logs, the other homes' writes). It is
// counted from the sizes that an archive, a manifest or a finished download states, before
// anything is written, so that a small compressed archive can never fill the disk.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "database/db.h"

namespace korvel::backup {

// What stays free on a file system whatever a restore or a transfer brings.
inline constexpr std::uint64_t kDiskReserveBytes = std::uint64_t{1} << 30;

// Where MariaDB keeps its databases: loaded dumps take their room there.
inline constexpr std::string_view kDatabaseDataDir = "/var/lib/mysql";

// a + b, held at the largest value instead of wrapping round.
std::uint64_t addBytes(std::uint64_t a, std::uint64_t b);

// The free bytes of the file system holding path (or, while path does not exist yet, its nearest
// existing folder) less the reserve; 0 when not even the reserve is left.
Result<std::uint64_t> FreeBeyondReserve(std::string_view path);

// What a home may still take in.
struct HomeRoom {
  std::int64_t quotaMB = 0;     // the package's disk quota; 0 or less: none
  std::uint64_t usedBytes = 0;  // what the home holds when the restore begins
  std::uint64_t freeBytes = 0;  // free space beyond the reserve, with what the restore frees first
};

// The room of an existing account's home: its package's quota, the home measured now, the free
// space of its file system.
Result<HomeRoom> AccountHomeRoom(database::DB& db, std::string_view accountID, std::string_view username);

// The disk quota of a package (0: none, or no such package).
Result<std::int64_t> PackageQuotaMB(database::DB& db, std::string_view packageID);

// Refuses, as a Quota error, unless `incoming` bytes that overwrite `replaced` bytes of the
// home's present files keep the home within its quota and the file system within its reserve:
// "<what> needs N MiB, but only M MiB are available (<which limit>)".
Result<void> CheckHomeRoom(const HomeRoom& room, std::uint64_t incoming, std::uint64_t replaced, std::string_view what);

// The bytes of the regular files that writing these folder-relative paths would overwrite,
// looked up beneath the folder without following a link; a file reached by two paths counts
// once. 0 when the folder does not exist.
Result<std::uint64_t> ReplacedBytes(const std::string& folder, const std::vector<std::string>& paths);

// A size for messages: "512 bytes", "1.5 MiB", "2.0 GiB".
std::string bytesText(std::uint64_t bytes);

}  // namespace korvel::backup
