// Whether what a restore brings fits the account's quota and the disk: the arithmetic of the
// room (what overwritten files give back, what the rest of the home keeps), the files a restore
// overwrites, and the free space of a real small file system less the reserve.
#include "backup/disk_room.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "support/small_disk.h"
#include "support/temp_dir.h"
#include "support/text_files.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The 64-bit type matters: the products below, such as 300 times this, are handed on as byte
// counts of that width.
constexpr std::uint64_t kRoomMiB = std::uint64_t{1} << 20;

// The room's values are the quota in MiB (zero or less means none), the bytes the home already
// holds, and the free bytes beyond the reserve. With a 10 MiB quota and 6 MiB in use, 4 MiB are
// left, so 5 MiB are refused; if 2 MiB of those in use get overwritten, 6 MiB are left and they
// fit.
TEST(DiskRoom, IncomingBytesMustFitTheQuotaAndTheFreeSpace) {
  struct DiskRoomCase {
    std::string name;
    backup::HomeRoom room;
    std::uint64_t incoming;
    std::uint64_t replaced;
    std::string refusal;  // "" when it fits
  };
  // 100 GiB free, so that only the quota can decide the cases that use it.
  const std::uint64_t plenty = std::uint64_t{100} << 30;
  // One byte over the quota prints as "10.0 MiB" on both sides because the sizes are rounded. The
  // last two cases guard the arithmetic: free space plus replaced bytes, or the largest quota
  // turned into bytes, would overflow 64 bits and could come out as a tiny room.
  const std::vector<DiskRoomCase> cases = {
      {"no quota, room on disk", {0, 50 * kRoomMiB, plenty}, 300 * kRoomMiB, 0, ""},
      {"exactly the quota", {10, 0, plenty}, 10 * kRoomMiB, 0, ""},
      {"one byte past the quota",
       {10, 0, plenty},
       10 * kRoomMiB + 1,
       0,
       "the restore needs 10.0 MiB, but only 10.0 MiB are available (what the account's 10 MiB disk quota leaves "
       "beside its other files); nothing was restored"},
      {"the rest of the home counts",
       {10, 6 * kRoomMiB, plenty},
       5 * kRoomMiB,
       0,
       "the restore needs 5.0 MiB, but only 4.0 MiB are available (what the account's 10 MiB disk quota"},
      {"overwritten files give their room back", {10, 6 * kRoomMiB, plenty}, 5 * kRoomMiB, 2 * kRoomMiB, ""},
      {"a home already past its quota", {10, 12 * kRoomMiB, plenty}, 1, 0, "but only 0 bytes are available"},
      {"a negative quota is none", {-1, 12 * kRoomMiB, plenty}, 5 * kRoomMiB, 0, ""},
      {"past the free space",
       {0, 0, 3 * kRoomMiB},
       4 * kRoomMiB,
       0,
       "the restore needs 4.0 MiB, but only 3.0 MiB are available (the free disk space less the 1.0 GiB the server "
       "keeps free); nothing was restored"},
      {"overwritten files free disk space too", {0, 0, 3 * kRoomMiB}, 4 * kRoomMiB, 2 * kRoomMiB, ""},
      {"no space beyond the reserve", {0, 0, 0}, 1, 0, "but only 0 bytes are available (the free disk space"},
      {"sizes near the top do not wrap",
       {0, 0, std::numeric_limits<std::uint64_t>::max()},
       std::numeric_limits<std::uint64_t>::max(),
       std::numeric_limits<std::uint64_t>::max(),
       ""},
      {"a huge quota does not wrap", {std::numeric_limits<std::int64_t>::max(), 0, plenty}, plenty, 0, ""},
  };
  for (const DiskRoomCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<void> checked = backup::CheckHomeRoom(c.room, c.incoming, c.replaced, "the restore");
    if (c.refusal.empty()) {
      EXPECT_TRUE(checked) << checked.error().message();
    } else {
      ASSERT_FALSE(checked);
      // Running out of quota and running out of disk both report the Quota kind; only the message
      // tells them apart.
      EXPECT_EQ(checked.error().kind(), ErrorKind::Quota);
      EXPECT_THAT(checked.error().message(), HasSubstr(c.refusal));
    }
  }
}

TEST(DiskRoom, ReplacedBytesCountRegularFilesOnceAndNeverThroughALink) {
  testing::TempDir dir("korvel-disk-room-");
  const fs::path home = dir.path() / "home";
  testing::writeText(home / "a.txt", std::string(100, 'a'));
  testing::writeText(home / "sub/b.txt", std::string(20, 'b'));
  fs::create_hard_link(home / "a.txt", home / "same.txt");
  testing::writeText(dir.path() / "outside.txt", std::string(5000, 'o'));
  fs::create_symlink(dir.path() / "outside.txt", home / "link.txt");
  fs::create_directory_symlink(dir.path(), home / "up");

  // 100 bytes of a.txt plus 20 of sub/b.txt make 120. same.txt is a second name for a.txt's data
  // and adds nothing, nor do the missing file and the folder. The last three lead to the 5000-byte
  // file outside the home, so following any of them would show clearly in the sum.
  const auto replaced = backup::ReplacedBytes(home.string(), {"a.txt", "same.txt", "sub/b.txt", "missing.txt", "sub",
                                                              "link.txt", "up/outside.txt", "../outside.txt"});
  ASSERT_TRUE(replaced) << replaced.error().message();
  EXPECT_EQ(*replaced, 120U);
  // A home that doesn't exist yet has nothing to overwrite: zero, not an error.
  const auto none = backup::ReplacedBytes((dir.path() / "not-made").string(), {"a.txt"});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0U);
}

TEST(DiskRoom, FreeSpaceIsMeasuredLessTheReserveAndFromTheNearestExistingFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  // Sized so that exactly 8 MiB lie beyond the reserve while the disk is empty.
  auto disk = testing::SmallDisk::Mount(backup::kDiskReserveBytes + 8 * kRoomMiB);
  ASSERT_TRUE(disk) << disk.error().message();
  // Neither folder of this path exists, so the measurement has to climb to the mount point.
  const auto free = backup::FreeBeyondReserve(((*disk)->path() / "home/not-yet").string());
  ASSERT_TRUE(free) << free.error().message();
  EXPECT_EQ(*free, 8 * kRoomMiB);
  testing::writeText((*disk)->path() / "fill.bin", std::string(6 * kRoomMiB, 'f'));
  // 8 less 6 leaves 2 MiB. The fallback differs from the expected value here and in the check
  // below, so a failed measurement can't pass for a right one.
  EXPECT_EQ(backup::FreeBeyondReserve((*disk)->path().string()).value_or(0), 2 * kRoomMiB);
  // This takes 2 MiB out of the reserve itself; the result must stop at zero and not wrap to a
  // huge number.
  testing::writeText((*disk)->path() / "more.bin", std::string(4 * kRoomMiB, 'f'));
  EXPECT_EQ(backup::FreeBeyondReserve((*disk)->path().string()).value_or(1), 0U) << "into the reserve: none";
}

}  // namespace
}  // namespace korvel
