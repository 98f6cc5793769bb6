// The WordPress plugins built into the executable, copied out into a site's plugins folder.
#include "system/wp_plugins.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "http/embedded.h"
#include "support/panel.h"
#include "support/temp_dir.h"
#include "support/text_files.h"
#include "system/files.h"

namespace korvel::system {
namespace {

namespace fs = std::filesystem;

// Checks that the plugin files embedded in the executable are the expected set and arrive in a
// site's plugins folder byte for byte. The source tree is the reference for contents, and two
// lists kept by hand are the reference for names. Further cases extract over an older copy, over
// planted links and a pipe, and into a missing folder, comparing the exact error text. The fixture
// tightens the process-wide umask for each case and restores it afterwards.
const fs::path kWpPluginsSource = fs::path(KORVEL_SOURCE_DIR) / "assets" / "custom_plugins";

// Every file a site receives, as the installer and WordPress expect to find them.
const std::vector<std::string> kWpPluginFiles = {
    "korvel-page-cache/advanced-cache-template.php",
    "korvel-page-cache/implementation_plan.md",
    "korvel-page-cache/korvel-page-cache.php",
    "korvel-page-cache/walkthrough.md",
    "korvel-spa-plugin/assets/css/spa.css",
    "korvel-spa-plugin/assets/js/spa.js",
    "korvel-spa-plugin/implementation_plan.md",
    "korvel-spa-plugin/korvel-spa-plugin.php",
    "korvel-spa-plugin/walkthrough.md",
};
// Parent folders are listed as well as the innermost ones, since the mode of each is checked.
const std::vector<std::string> kWpPluginFolders = {
    "korvel-page-cache",           "korvel-spa-plugin", "korvel-spa-plugin/assets", "korvel-spa-plugin/assets/css",
    "korvel-spa-plugin/assets/js",
};

// Looks at the entry itself, so a link does not pass for its target. A missing entry gives 0,
// which matches none of the expected modes, and the comparison then names the file.
mode_t wpPluginModeOf(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

class WpPluginsExtract : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::TempDir("korvel-wp-plugins-");
    target_ = dir_.path() / "plugins";
    // Made before the umask changes, so the target itself keeps ordinary permissions.
    fs::create_directory(target_);
    // Modes must not depend on the caller's umask.
    oldMask_ = ::umask(077);
  }
  void TearDown() override { ::umask(oldMask_); }

  testing::TempDir dir_;
  fs::path target_;
  // The mask to put back. Under the 077 set above, a folder created with 0755 would end up as 0700
  // and a file with 0644 as 0600, unless the modes are set afterwards.
  mode_t oldMask_ = 0;
};

TEST(WpPluginsTree, HoldsExactlyThePluginFiles) {
  std::set<std::string> embedded;
  for (const auto& [path, bytes] : http::wpPluginTree().files()) embedded.insert(path);
  // Sets are compared in both directions: a file missing from the executable fails, and so does
  // one added there without an entry in the list.
  EXPECT_EQ(embedded, std::set<std::string>(kWpPluginFiles.begin(), kWpPluginFiles.end()));
}

TEST_F(WpPluginsExtract, WritesTheTreeWithFolderAndFileModes) {
  auto done = ExtractPlugins(target_.string());
  ASSERT_TRUE(done) << done.error().message();
  for (const std::string& file : kWpPluginFiles) {
    EXPECT_EQ(wpPluginModeOf(target_ / file), 0644) << file;
    EXPECT_EQ(testing::readText(target_ / file), testing::readText(kWpPluginsSource / file)) << file;
  }
  for (const std::string& folder : kWpPluginFolders) {
    // Takes the status of the entry itself, so a link to a folder would fail here.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(target_ / folder))) << folder;
    EXPECT_EQ(wpPluginModeOf(target_ / folder), 0755) << folder;
  }
}

TEST_F(WpPluginsExtract, ReplacesAnOlderCopyAndKeepsTheSiteFiles) {
  const fs::path stale = target_ / "korvel-page-cache" / "korvel-page-cache.php";
  testing::writeText(stale, "<?php // an older, longer version of the plugin that must be cut off entirely\n");
  // Creating a file sets its mode only when it is new, so this one shows that an existing file is
  // brought to 0644 too.
  fs::permissions(stale, fs::perms(0600));
  // One foreign file sits inside a plugin's own folder and one beside it. Both must survive, so
  // the copy may replace its files one by one but not clear folders first.
  testing::writeText(target_ / "korvel-page-cache" / "site-notes.txt", "kept");
  testing::writeText(target_ / "akismet" / "akismet.php", "<?php\n");

  auto done = ExtractPlugins(target_.string());
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(testing::readText(stale), testing::readText(kWpPluginsSource / "korvel-page-cache/korvel-page-cache.php"));
  EXPECT_EQ(wpPluginModeOf(stale), 0644);
  EXPECT_EQ(testing::readText(target_ / "korvel-page-cache" / "site-notes.txt"), "kept");
  EXPECT_EQ(testing::readText(target_ / "akismet" / "akismet.php"), "<?php\n");
}

// A site's owner can plant links where the plugins go; the copy never writes through one.
TEST_F(WpPluginsExtract, RefusesLinksPlantedInThePluginsFolder) {
  struct Case {
    const char* planted;  // relative to the target: a link to a file or folder outside it
    bool toFolder;
    const char* error;  // message after the target path
  };
  // The two cases are stopped at different steps: a link in place of a folder when that folder is
  // made, a link in place of a file when it is opened for writing. The second message is the
  // system's text for ELOOP, which open gives when told not to follow a link.
  const Case cases[] = {
      {"korvel-spa-plugin", true, "/korvel-spa-plugin: Not a directory"},
      {"korvel-page-cache/advanced-cache-template.php", false,
       "failed to write file TARGET/korvel-page-cache/advanced-cache-template.php: Too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.planted);
    // Removes planted links themselves, not what they point to, so the outside entry is cleared
    // separately below.
    fs::remove_all(target_);
    fs::create_directory(target_);
    const fs::path outside = dir_.path() / "outside";
    fs::remove_all(outside);
    if (c.toFolder) {
      fs::create_directory(outside);
    } else {
      testing::writeText(outside, "untouched");
    }
    // For the first case this is the target itself; for the second it creates the plugin's folder,
    // so that only the file is a link.
    fs::create_directories((target_ / c.planted).parent_path());
    fs::create_symlink(outside, target_ / c.planted);

    auto done = ExtractPlugins(target_.string());
    ASSERT_FALSE(done);
    std::string expected = c.error;
    // Only the message for a file has the path in its middle, marked by TARGET. The other becomes
    // "mkdir", the target path and then the text from the table.
    if (expected.starts_with("failed")) {
      expected.replace(expected.find("TARGET"), 6, target_.string());
    } else {
      expected = "mkdir " + target_.string() + expected;
    }
    EXPECT_EQ(done.error().message(), expected);
    // The error alone is not enough: what lies behind the link must be unchanged as well.
    if (c.toFolder) {
      EXPECT_TRUE(fs::is_empty(outside));
    } else {
      EXPECT_EQ(testing::readText(outside), "untouched");
    }
  }
}

// A named pipe planted where a plugin file goes is refused: writing into it would hand the file's
// bytes to whoever reads the pipe, and with no reader the copy would wait for ever.
TEST_F(WpPluginsExtract, RefusesAPipePlantedAtAPluginFile) {
  const fs::path planted = target_ / "korvel-spa-plugin" / "assets" / "css" / "spa.css";
  fs::create_directories(planted.parent_path());
  ASSERT_EQ(::mkfifo(planted.c_str(), 0644), 0);
  // A non-blocking open for reading succeeds without a writer. With this reader present, opening
  // the pipe for writing would succeed as well, so the refusal has to come from looking at the
  // kind of file.
  const FileDescriptor reader(::open(planted.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_GE(reader.get(), 0);

  auto done = ExtractPlugins(target_.string());
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "failed to write file " + planted.string() + ": not a regular file");
  std::array<char, 16> drained{};
  // An empty pipe gives 0 when no writer is left and -1 while one is still open; a positive count
  // would be plugin bytes that got through.
  EXPECT_LE(::read(reader.get(), drained.data(), drained.size()), 0) << "plugin bytes went into the pipe";
}

TEST_F(WpPluginsExtract, AMissingTargetIsAnError) {
  const fs::path missing = dir_.path() / "missing";
  auto done = ExtractPlugins(missing.string());
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "open " + missing.string() + ": No such file or directory");
  // The target must exist beforehand; a failed copy does not create it.
  EXPECT_FALSE(fs::exists(missing));
}

}  // namespace
}  // namespace korvel::system
