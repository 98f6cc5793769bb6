/*
 * The room check takes two steps: figures are gathered by measuring the home, its file system and
 * the files to be overwritten, then CheckHomeRoom compares them with the incoming bytes. The disk
 * limit is tested before the package quota, so it also binds accounts without a quota. Sums stop
 * at the largest 64-bit value and differences stop at 0, so a huge stated size ends in a refusal
 * instead of wrapping round to a small number.
 */
#include "backup/disk_room.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <set>
#include <utility>

#include "database/account_store.h"
#include "database/package_store.h"
#include "system/account_files.h"
#include "system/safety.h"
#include "system/usage.h"

namespace korvel::backup {
namespace {

constexpr std::uint64_t kDiskRoomMiB = std::uint64_t{1} << 20;

// The limit is tested before multiplying, since the product could wrap: 5 gives 5242880 bytes,
// while anything above 2^44 - 1 gives the maximum. A negative quota would become a huge number
// here, so CheckHomeRoom returns first for 0 or less.
std::uint64_t quotaBytesOf(std::int64_t quotaMB) {
  const auto mb = static_cast<std::uint64_t>(quotaMB);
  return mb > (std::numeric_limits<std::uint64_t>::max() >> 20) ? std::numeric_limits<std::uint64_t>::max()
                                                                : mb * kDiskRoomMiB;
}

}  // namespace

std::uint64_t addBytes(std::uint64_t a, std::uint64_t b) {
  // Comparing with max - b cannot overflow itself, whereas testing a + b afterwards would already
  // have wrapped.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::string bytesText(std::uint64_t bytes) {
  if (bytes < kDiskRoomMiB) return fmt::format("{} bytes", bytes);
  if (bytes < (kDiskRoomMiB << 10)) {
    return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / static_cast<double>(kDiskRoomMiB));
  }
  return fmt::format("{:.1f} GiB", static_cast<double>(bytes) / static_cast<double>(kDiskRoomMiB << 10));
}

Result<std::uint64_t> FreeBeyondReserve(std::string_view path) {
  // A new account's home does not exist before the restore makes it: its file system is that of
  // the nearest folder that does.
  std::filesystem::path at = std::filesystem::path(system::CleanPath(path));
  struct statvfs space {};
  // Only a missing path climbs, from /home/bob/x to /home/bob to /home; other errors are returned
  // at once. The root and "." end the climb, so the loop cannot run forever.
  while (::statvfs(at.c_str(), &space) != 0) {
    if (errno != ENOENT || at == "." || at == at.root_path()) return failErrno("free space of", path);
    at = at.has_parent_path() ? at.parent_path() : std::filesystem::path(".");
  }
  // f_bavail leaves out the blocks kept for root, and it counts in units of f_frsize.
  const std::uint64_t free = static_cast<std::uint64_t>(space.f_bavail) * static_cast<std::uint64_t>(space.f_frsize);
  return free > kDiskReserveBytes ? free - kDiskReserveBytes : 0;
}

Result<std::int64_t> PackageQuotaMB(database::DB& db, std::string_view packageID) {
  for (const database::PackageRecord& package : TRY(database::PackageStore(db).List())) {
    // A negative quota becomes 0, which CheckHomeRoom reads as no quota.
    if (package.ID == packageID) return std::max<std::int64_t>(package.DiskQuotaMB, 0);
  }
  return 0;
}

Result<HomeRoom> AccountHomeRoom(database::DB& db, std::string_view accountID, std::string_view username) {
  const std::optional<database::AccountDisk> disk = TRY(database::AccountStore(db).Disk(accountID));
  const std::string home = system::HomeDir(username);
  // The stored use lags behind the home by up to one usage run: the restore measures it now.
  return HomeRoom{.quotaMB = disk ? disk->DiskQuotaMB : 0,
                  .usedBytes = system::DiskUsageBytes(home),
                  .freeBytes = TRY(FreeBeyondReserve(home))};
}

Result<void> CheckHomeRoom(const HomeRoom& room, std::uint64_t incoming, std::uint64_t replaced,
                           std::string_view what) {
  // Overwritten files give their room back, so only the growth has to fit.
  const std::uint64_t onDisk = addBytes(room.freeBytes, replaced);
  if (incoming > onDisk) {
    return fail(ErrorKind::Quota,
                fmt::format("{} needs {}, but only {} are available (the free disk space less the {} the server "
                            "keeps free); nothing was restored",
                            what, bytesText(incoming), bytesText(onDisk), bytesText(kDiskReserveBytes)));
  }
  if (room.quotaMB <= 0) return {};
  const std::uint64_t quota = quotaBytesOf(room.quotaMB);
  // With a quota of 100 MiB, 80 MiB used and 30 MiB replaced, 50 MiB stay and 50 MiB may come in.
  const std::uint64_t staying = room.usedBytes > replaced ? room.usedBytes - replaced : 0;
  const std::uint64_t underQuota = quota > staying ? quota - staying : 0;
  if (incoming > underQuota) {
    return fail(ErrorKind::Quota,
                fmt::format("{} needs {}, but only {} are available (what the account's {} MiB disk quota leaves "
                            "beside its other files); nothing was restored",
                            what, bytesText(incoming), bytesText(underQuota), room.quotaMB));
  }
  return {};
}

Result<std::uint64_t> ReplacedBytes(const std::string& folder, const std::vector<std::string>& paths) {
  Result<system::HomeTree> tree = system::HomeTree::open(folder);
  if (!tree) {
    // Only a folder that is really absent counts as nothing replaced; other failures to open it
    // are passed on.
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0 && errno == ENOENT) return 0;
    return std::unexpected(tree.error());
  }
  std::set<std::pair<dev_t, ino_t>> seen;
  std::uint64_t total = 0;
  for (const std::string& rel : paths) {
    const Result<struct stat> info = tree->status(rel, false);
    // Paths that cannot be looked up add nothing. Device and inode identify the file, so two hard
    // links to one 10 MiB file add 10 MiB.
    if (!info || !S_ISREG(info->st_mode) || !seen.emplace(info->st_dev, info->st_ino).second) continue;
    total = addBytes(total, static_cast<std::uint64_t>(std::max<off_t>(info->st_size, 0)));
  }
  return total;
}

}  // namespace korvel::backup
