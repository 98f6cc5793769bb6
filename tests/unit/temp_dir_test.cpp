/*
 * Checks the scratch folder type from outside, by looking at the file system before and after its
 * owner goes out of scope, is moved from or is assigned to. Removal happens in destructors and
 * assignments, so the tests keep a copy of the path and look for it once the owner is gone.
 */
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <utility>

#include "support/text_files.h"

namespace korvel::testing {
namespace {

namespace fs = std::filesystem;

// Every test's scratch folder comes from here: a private folder of its own that goes, with
// whatever the test left in it, exactly when its one owner does.
TEST(TempDirTest, MakesAPrivateFolderOfItsOwnAndRemovesItWithItsContents) {
  const TempDir outside("korvel-tempdir-");
  writeText(outside.path() / "kept", "kept");
  fs::path made;
  {
    const TempDir first("korvel-tempdir-");
    const TempDir second("korvel-tempdir-");
    made = first.path();
    EXPECT_NE(first.path(), second.path());
    EXPECT_EQ(made.parent_path(), fs::temp_directory_path());
    EXPECT_TRUE(made.filename().string().starts_with("korvel-tempdir-")) << made;
    struct stat info {};
    ASSERT_EQ(::stat(made.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // The mask keeps the set-id and sticky bits too, so the mode must be exactly 0700.
    EXPECT_EQ(info.st_mode & 07777, 0700U);

    fs::create_directories(made / "a" / "b");
    writeText(made / "a" / "b" / "file", "x");
    fs::create_directory_symlink(outside.path(), made / "a" / "link");

    // Declared last, so it is destroyed first and removes its folder while the parent still
    // exists.
    const TempDir inner("korvel-tempdir-", made / "a");
    EXPECT_EQ(inner.path().parent_path(), made / "a");
  }
  // symlink_status does not follow links, so even a dangling link left at this path would count as
  // existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(made)));
  EXPECT_EQ(readText(outside.path() / "kept"), "kept") << "a link inside is removed, not followed";
}

TEST(TempDirTest, AMoveHandsTheFolderOverAndAnAssignmentDropsTheOldOne) {
  TempDir held("korvel-tempdir-");
  const fs::path first = held.path();
  TempDir taken(std::move(held));
  EXPECT_EQ(taken.path(), first);
  EXPECT_TRUE(held.path().empty());  // NOLINT(bugprone-use-after-move): the moved-from state is the point

  TempDir replaced("korvel-tempdir-");
  const fs::path dropped = replaced.path();
  replaced = std::move(taken);
  EXPECT_EQ(replaced.path(), first);
  EXPECT_FALSE(fs::exists(dropped));
  EXPECT_TRUE(fs::is_directory(first));

  // An empty TempDir owns no folder, so assigning one only removes the folder held so far.
  replaced = TempDir();
  EXPECT_FALSE(fs::exists(first));
  EXPECT_TRUE(replaced.path().empty());
}

}  // namespace
}  // namespace korvel::testing
