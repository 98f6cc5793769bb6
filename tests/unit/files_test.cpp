// Files the panel trusts: only a regular file at the path itself is opened, and writes replace a
// file whole or publish a private one without ever replacing it.
#include "system/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/text_files.h"
#include "system/key_file.h"

namespace korvel::system {
namespace {

namespace fs = std::filesystem;

class OpenRegularFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::TempDir("korvel-files-");
    std::ofstream(dir_.path() / "plain") << "text";
    fs::create_symlink(dir_.path() / "plain", dir_.path() / "link");
    ASSERT_EQ(::mkfifo((dir_.path() / "fifo").c_str(), 0600), 0);
    fs::create_directory(dir_.path() / "folder");
  }

  testing::TempDir dir_;
};

TEST_F(OpenRegularFileTest, OnlyARegularFileAtThePathOpens) {
  struct Case {
    const char* name;
    bool opens;
    const char* error;  // start of the message once the path is cut off
  };
  for (const Case& c : {Case{"plain", true, ""}, Case{"link", false, ": Too many levels of symbolic links"},
                        Case{"fifo", false, ": not a regular file"}, Case{"folder", false, ": not a regular file"},
                        Case{"missing", false, ": No such file or directory"}}) {
    const std::string path = (dir_.path() / c.name).string();
    auto fd = openRegularFile(path);  // a FIFO must not hang the open
    ASSERT_EQ(fd.has_value(), c.opens) << c.name;
    if (fd) {
      char buf[8] = {};
      EXPECT_EQ(::read(fd->get(), buf, sizeof buf), 4) << c.name;
      continue;
    }
    EXPECT_EQ(fd.error().message(), "open " + path + c.error) << c.name;
  }
}

TEST(FileDescriptor, ClosesOnceWhenMovedAndDestroyed) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    FileDescriptor first(raw);
    FileDescriptor second(std::move(first));
    EXPECT_EQ(first.get(), -1);  // NOLINT(bugprone-use-after-move): the moved-from state is the point
    EXPECT_EQ(second.get(), raw);
  }
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
}

// The names in a folder, sorted.
std::vector<std::string> filesTestNames(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// What stands at the path before the write.
enum class FilesTestBefore { Nothing, File, Link };

void filesTestMake(const fs::path& path, FilesTestBefore before, const fs::path& elsewhere) {
  if (before == FilesTestBefore::File) {
    std::ofstream(path) << "old";
    fs::permissions(path, fs::perms(0644));
  }
  if (before == FilesTestBefore::Link) fs::create_symlink(elsewhere, path);
}

mode_t filesTestMode(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0);
  return info.st_mode & 07777;
}

// The new text and mode replace whatever stands at the name (a link itself, never its target),
// whatever the umask, synced or not, and no temporary file is left behind.
TEST(WriteFileAtomic, ReplacesWhateverStandsAtTheName) {
  struct Case {
    const char* name;
    FilesTestBefore before;
    mode_t mode;
    AtomicSync sync;
  };
  const mode_t umaskBefore = ::umask(077);
  for (const Case& c : {Case{"new synced", FilesTestBefore::Nothing, 0644, AtomicSync::Synced},
                        Case{"new unsynced", FilesTestBefore::Nothing, 0640, AtomicSync::Unsynced},
                        Case{"over a file", FilesTestBefore::File, 0600, AtomicSync::Synced},
                        Case{"over a file unsynced", FilesTestBefore::File, 0600, AtomicSync::Unsynced},
                        Case{"over a link", FilesTestBefore::Link, 0644, AtomicSync::Synced}}) {
    SCOPED_TRACE(c.name);
    const testing::TempDir dir("korvel-files-");
    const fs::path path = dir.path() / "site.conf";
    const fs::path elsewhere = dir.path() / "elsewhere";
    std::ofstream(elsewhere) << "untouched";
    filesTestMake(path, c.before, elsewhere);

    ASSERT_TRUE(writeFileAtomic(path.string(), "new text", c.mode, {}, c.sync));
    EXPECT_EQ(testing::readText(path), "new text");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
    EXPECT_EQ(filesTestMode(path), c.mode);
    EXPECT_EQ(testing::readText(elsewhere), "untouched");
    EXPECT_EQ(filesTestNames(dir.path()), (std::vector<std::string>{"elsewhere", "site.conf"}));
  }
  ::umask(umaskBefore);
}

TEST(WriteFileAtomic, AMissingFolderIsAnErrorNamingTheFile) {
  const testing::TempDir dir("korvel-files-");
  const std::string path = (dir.path() / "missing" / "site.conf").string();
  auto written = writeFileAtomic(path, "text", 0644, {}, AtomicSync::Unsynced);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "create temporary file for " + path + ": No such file or directory");
}

TEST(SyncFolder, OnlyAFolderIsSynced) {
  const testing::TempDir dir("korvel-files-");
  std::ofstream(dir.path() / "plain") << "text";
  struct Case {
    const char* name;
    const char* error;  // empty when the folder is synced; else the message after the path
  };
  for (const Case& c :
       {Case{".", ""}, Case{"missing", ": No such file or directory"}, Case{"plain", ": Not a directory"}}) {
    SCOPED_TRACE(c.name);
    const std::string path = (dir.path() / c.name).string();
    auto synced = syncFolder(path);
    EXPECT_EQ(synced.has_value(), *c.error == '\0');
    if (!synced) {
      EXPECT_EQ(synced.error().message(), "open " + path + c.error);
    }
  }
}

// A private file is made once with mode 0600 whatever the umask; anything already at the name,
// a link included, is left exactly as it was.
TEST(PublishPrivateFile, CreatesOnceAndNeverReplaces) {
  struct Case {
    const char* name;
    FilesTestBefore before;
    bool created;
  };
  const mode_t umaskBefore = ::umask(0);
  for (const Case& c : {Case{"new", FilesTestBefore::Nothing, true}, Case{"over a file", FilesTestBefore::File, false},
                        Case{"over a link", FilesTestBefore::Link, false}}) {
    SCOPED_TRACE(c.name);
    const testing::TempDir dir("korvel-files-");
    const fs::path path = dir.path() / "backup.key";
    const fs::path elsewhere = dir.path() / "elsewhere";
    std::ofstream(elsewhere) << "untouched";
    filesTestMake(path, c.before, elsewhere);

    auto published = publishPrivateFile(path.string(), std::string("k\0y", 3));
    ASSERT_TRUE(published) << published.error().message();
    EXPECT_EQ(*published, c.created);
    EXPECT_EQ(testing::readText(elsewhere), "untouched");
    EXPECT_EQ(filesTestNames(dir.path()), (std::vector<std::string>{"backup.key", "elsewhere"}));
    if (c.before == FilesTestBefore::Link) {
      EXPECT_TRUE(fs::is_symlink(path));
    }
    if (c.before == FilesTestBefore::File) {
      EXPECT_EQ(testing::readText(path), "old");
    }
    if (c.created) {
      EXPECT_EQ(testing::readText(path), std::string("k\0y", 3));
      EXPECT_EQ(filesTestMode(path), 0600U);
    }
  }
  ::umask(umaskBefore);
}

// A password file holds exactly the new text, root only, also where a looser or longer file stood;
// whatever is not a regular file at the name is refused and left as it was.
TEST(OverwritePrivateFile, NarrowsAndEmptiesARegularFileAndRefusesTheRest) {
  struct Case {
    const char* name;
    const char* error;  // empty when the write succeeds; else the message after the path
  };
  const mode_t umaskBefore = ::umask(0);
  for (const Case& c :
       {Case{"missing", ""}, Case{"looser and longer", ""}, Case{"link", ": Too many levels of symbolic links"},
        Case{"fifo", ": No such device or address"}, Case{"folder", ": Is a directory"}}) {
    SCOPED_TRACE(c.name);
    const testing::TempDir dir("korvel-files-");
    const fs::path path = dir.path() / "password";
    const fs::path elsewhere = dir.path() / "elsewhere";
    std::ofstream(elsewhere) << "untouched";
    const std::string name = c.name;
    if (name == "looser and longer") filesTestMake(path, FilesTestBefore::File, elsewhere);
    if (name == "link") filesTestMake(path, FilesTestBefore::Link, elsewhere);
    if (name == "fifo") {
      ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
    }
    if (name == "folder") fs::create_directory(path);

    auto written = overwritePrivateFile(path.string(), "p\n");
    EXPECT_EQ(testing::readText(elsewhere), "untouched");
    if (*c.error != '\0') {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().message(), "open " + path.string() + c.error);
      continue;
    }
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(testing::readText(path), "p\n");
    EXPECT_EQ(filesTestMode(path), 0600U);
  }
  ::umask(umaskBefore);
}

}  // namespace
}  // namespace korvel::system
