// A site's WordPress files written from a release: the release unpacked, wp-config.php rendered
// from its sample and private to the account even where one was there before, the panel's
// plugins in place; a downloaded release that is no regular file is refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "config/paths.h"
#include "support/temp_dir.h"
#include "support/text_files.h"
#include "system/files.h"
#include "system/process.h"
#include "system/safety.h"
#include "system/wordpress.h"

namespace korvel::system {
namespace {

namespace fs = std::filesystem;

// Sets up a site from a miniature release packed with the real tar program. The fixture points the
// process-wide home base at a temporary folder, builds the archive there and restores the base
// afterwards. The cases pass the archive on as an open descriptor, first to the check of its kind
// and then to the setup, and look at the contents and modes that result.
constexpr std::string_view kWpFilesSample =
    "<?php\ndefine( 'DB_NAME', 'database_name_here' );\ndefine( 'DB_USER', 'username_here' );\n"
    "define( 'DB_PASSWORD', 'password_here' );\n/* That's all, stop editing! Happy publishing. */\n";

class WordPressFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previousHome_ = config::homeBase();
    // Must come before the HomeDir call below, which then leads into the temporary folder.
    config::setHomeBase((dir_.path() / "home").string());
    // The release has no plugins folder, so the one checked later comes from the setup itself.
    fs::create_directories(dir_.path() / "release" / "wordpress" / "wp-content");
    testing::writeText(dir_.path() / "release" / "wordpress" / "index.php", "<?php // index");
    testing::writeText(dir_.path() / "release" / "wordpress" / "wp-config-sample.php", std::string(kWpFilesSample));
    Command tar;
    tar.program = "tar";
    // With -C the archive's entries start at wordpress/ instead of carrying the temporary path.
    tar.args = {"-czf", (dir_.path() / "latest.tar.gz").string(), "-C", (dir_.path() / "release").string(),
                "wordpress"};
    tar.timeout = std::chrono::seconds(30);
    const ProcessResult packed = runProcess(tar);
    ASSERT_TRUE(packed.ok()) << packed.output;
    fs::create_directories(HomeDir("wpuser") + "/public_html");
  }
  void TearDown() override { config::setHomeBase(previousHome_); }

  // Each call opens the archive anew, at its beginning, and the caller owns the descriptor.
  FileDescriptor release() const {
    return FileDescriptor(::open((dir_.path() / "latest.tar.gz").c_str(), O_RDONLY | O_CLOEXEC));
  }
  static mode_t modeOf(const std::string& path) {
    // A link would report its own mode here, not its target's.
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
  }

  testing::TempDir dir_{"korvel-wp-files-"};
  std::string previousHome_;
  // The quote in the password has to be escaped in PHP.
  const WPConfigValues values_{"wpuser_db", "wpuser_u", "pa'ss", {}};
};

TEST_F(WordPressFilesTest, AnEarlierConfigIsRewrittenAndMadePrivate) {
  const std::string root = HomeDir("wpuser") + "/public_html";
  // A wp-config.php the account left readable by everyone: the new one must not stay so.
  testing::writeText(root + "/wp-config.php", "<?php // old");
  ::chmod((root + "/wp-config.php").c_str(), 0644);

  const FileDescriptor archive = release();
  // Check and setup share one descriptor, so the file that was checked is the file that is
  // unpacked.
  ASSERT_TRUE(CheckReleaseArchive(archive.get()));
  auto made = SetUpWordPressFiles("wpuser", root, archive.get(), values_);
  ASSERT_TRUE(made) << made.error().message();

  EXPECT_EQ(testing::readText(root + "/index.php"), "<?php // index");
  EXPECT_EQ(testing::readText(root + "/wp-config.php"), renderWPConfig(kWpFilesSample, values_));
  // Writing new text into the old file would have left its 0644 in place.
  EXPECT_EQ(modeOf(root + "/wp-config.php"), 0600U);
  EXPECT_EQ(modeOf(root + "/wp-content/plugins"), 0755U);
  EXPECT_TRUE(fs::is_directory(root + "/wp-content/plugins/korvel-page-cache"));
}

TEST_F(WordPressFilesTest, OnlyARegularFileIsARelease) {
  // Opening a folder for reading succeeds, so the refusal is about its kind and not a failed open.
  const FileDescriptor folder(::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_FALSE(CheckReleaseArchive(folder.get()));
  EXPECT_FALSE(CheckReleaseArchive(-1));
  const FileDescriptor archive = release();
  EXPECT_TRUE(CheckReleaseArchive(archive.get()));
}

}  // namespace
}  // namespace korvel::system
