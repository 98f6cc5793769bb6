// Reads of files the panel trusts: only a regular file at the path itself is opened.
#include "system/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.h"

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

}  // namespace
}  // namespace korvel::system
